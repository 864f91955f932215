"""zat-dask: one record file or DBF table sorted across a Dask cluster, zat sorting each
bucket. `job` is the driver; `settings` and `dbf` check a job by zat's rules; `order` holds
zat's key order and the splitters; `stages` the tasks; `cluster` the link to Dask;
`termination` the codes and the console."""
