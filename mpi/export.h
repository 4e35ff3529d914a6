// The wz_mpi_ names are real symbol aliases of the qv_mpi_ functions: the same code, reached by
// a second name, with nothing in between.
#pragma once

#define QV_MPI_ALIAS(name) \
  extern "C" __typeof__(qv_mpi_##name) wz_mpi_##name __attribute__((alias("qv_mpi_" #name)))
