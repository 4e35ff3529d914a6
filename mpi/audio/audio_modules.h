// Initialisation and exit of the audio modules, which system initialisation and exit run in
// their fixed order (the rows of the system module's hook table).
#pragma once

namespace mpi {

int mpi_aio_init();
int mpi_aio_exit();
int mpi_ao_init();
int mpi_ao_exit();
int mpi_adec_init();
void mpi_adec_exit();

}  // namespace mpi
