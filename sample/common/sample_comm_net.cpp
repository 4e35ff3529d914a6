/*
 * Holds the single definitions, with C linkage, behind the header's extern declarations.
 */
#include "sample/common/sample_comm_net.h"

extern "C" {

int socket_descriptor = -1;
struct sockaddr_in address = {};
int socket_descriptor_audio = -1;
struct sockaddr_in address_audio = {};
volatile sig_atomic_t venc_demo_exit_flag = 0;

}  // extern "C"
