// The process-wide records of the one job a process runs.
#include "job/job_state.h"
#include "job/settings.h"

SortSettings settings;
JobState job;
