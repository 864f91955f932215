// zat: sorts a file of fixed-length records, or the records of a DBF table, by a byte-range
// key in bounded memory (sorted runs, then two-way merge passes).
#include "app/driver.h"

int main(int argc, char** argv) {
  runJob(argc, argv);
}
