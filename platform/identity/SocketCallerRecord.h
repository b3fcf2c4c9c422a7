/* What the socket hooks record per socket cookie: shared by the hook programs
 * (C, compiled for BPF) and the daemon that reads their map. */
#pragma once

#include <linux/types.h>

/* Entries live from the act until the daemon's question (milliseconds) or, for
 * a datagram socket, its next act; the least recently used go first. 32 Ki
 * entries of 48 bytes each (with the kernel's element overhead about 3.5 MiB)
 * hold every socket a busy workstation acts on in that time. */
#define SOCKET_CALLERS_CAPACITY 32768

/* Which datagram socket (UDP or UDP-Lite) last sent from a local port with
 * an address, and which last connected to a remote end. A datagram sent just
 * before its socket closed is still in the daemon's queue when the kernel no
 * longer lists the socket: its ends join it to the socket's cookie. The newest
 * socket of an end wins. */
#define DATAGRAM_ENDS_CAPACITY 8192

struct datagram_end {
    __u8 address[16]; /* the remote address (IPv4 as ::ffff:a.b.c.d); zero for a local port */
    __u16 port;       /* host order */
    __u8 protocol;    /* IPPROTO_UDP or IPPROTO_UDPLITE */
    __u8 remote;      /* 1: the remote end of a connect; 0: the local port of a send */
};

enum socket_act {
    SOCKET_ACT_CREATE = 1,
    SOCKET_ACT_BIND = 2,
    SOCKET_ACT_CONNECT = 3,
    SOCKET_ACT_SEND = 4,
    SOCKET_ACT_RECEIVE = 5,
};

struct socket_caller {
    __u64 start_time; /* the process's start, boot-clock nanoseconds */
    __u64 exe_ino;    /* its executable's inode number */
    __u32 exe_dev;    /* and device, in the kernel's encoding (major << 20 | minor) */
    __u32 tgid;       /* the process */
    __u32 tid;        /* the thread that acted */
    __u32 uid;        /* real uid */
    __u32 act;        /* enum socket_act */
    __u32 unused;
};
