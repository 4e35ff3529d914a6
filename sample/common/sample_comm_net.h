/* The application's UDP sockets, receiver addresses and exit flag. The program entry fills them
 * (udp_init, the signal handler); the sample layer's senders and waits read them. */
#ifndef SAMPLE_COMM_NET_H
#define SAMPLE_COMM_NET_H

#include <netinet/in.h>
#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Video socket and receiver; -1 and all zero until the program entry sets them. */
extern int socket_descriptor;
extern struct sockaddr_in address;
/* Audio socket and receiver (port one above the video port). */
extern int socket_descriptor_audio;
extern struct sockaddr_in address_audio;
/* 1 once SIGINT or SIGTERM arrived; written by the signal handler only. */
extern volatile sig_atomic_t venc_demo_exit_flag;

#ifdef __cplusplus
}
#endif

#endif
