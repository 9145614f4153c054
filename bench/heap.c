/* The bytes the C heap has in use (glibc's mallinfo2: in its arenas and in
 * blocks mapped on their own), for bench/engine.R's native memory of a
 * model. Built by engine.R; not part of the package. */
#include <malloc.h>
#include <Rinternals.h>

SEXP bench_heap_bytes(void) {
  struct mallinfo2 info = mallinfo2();
  return Rf_ScalarReal((double) info.uordblks + (double) info.hblkhd);
}
