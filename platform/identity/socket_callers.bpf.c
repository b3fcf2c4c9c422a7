/* cgroup socket hooks that record, per socket cookie, the last process that
 * acted on the socket. They run in the caller's own context, so the answer is
 * exact however the socket was obtained (inherited, passed, held in a private
 * descriptor table). Every hook lets the call through: judging is the
 * daemon's work. */
/* libbpf's headers use the kernel's BPF types: linux/bpf.h comes first. */
#include <linux/bpf.h>
#include <linux/in.h>

#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "SocketCallerRecord.h"

/* The kernel lends its task-reading helpers only to GPL-compatible programs. */
char LICENSE[] SEC("license") = "Dual BSD/GPL";

/* Only the fields read here; libbpf moves them to the running kernel's layout. */
struct super_block {
    __u32 s_dev;
} __attribute__((preserve_access_index));
struct inode {
    unsigned long i_ino;
    struct super_block* i_sb;
} __attribute__((preserve_access_index));
struct file {
    struct inode* f_inode;
} __attribute__((preserve_access_index));
struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));
struct task_struct {
    struct task_struct* group_leader;
    struct mm_struct* mm;
    __u64 start_boottime;
} __attribute__((preserve_access_index));

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, SOCKET_CALLERS_CAPACITY);
    __type(key, __u64);
    __type(value, struct socket_caller);
} callers SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, DATAGRAM_ENDS_CAPACITY);
    __type(key, struct datagram_end);
    __type(value, __u64);
} datagram_ends SEC(".maps");

static __always_inline int same_caller(const struct socket_caller* a, const struct socket_caller* b) {
    return a->tgid == b->tgid && a->tid == b->tid && a->start_time == b->start_time && a->exe_ino == b->exe_ino &&
           a->exe_dev == b->exe_dev && a->uid == b->uid;
}

/* The hooks run on every connect and every addressed datagram: a new entry
 * is written only when the caller changes; the same caller's next act is one
 * field written in place (a reader sees the old act or the new one). */
static __always_inline int note(void* ctx, __u32 act) {
    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u64 pidTgid = bpf_get_current_pid_tgid();
    struct task_struct* task = bpf_get_current_task_btf();
    struct file* exe = task->mm ? task->mm->exe_file : 0;
    struct inode* inode = exe ? exe->f_inode : 0;
    struct socket_caller now = {
        .start_time = task->group_leader->start_boottime,
        .exe_ino = inode ? inode->i_ino : 0,
        .exe_dev = inode ? inode->i_sb->s_dev : 0,
        .tgid = (__u32)(pidTgid >> 32),
        .tid = (__u32)pidTgid,
        .uid = (__u32)bpf_get_current_uid_gid(),
        .act = act,
    };
    struct socket_caller* was = bpf_map_lookup_elem(&callers, &cookie);
    if (!was || !same_caller(was, &now))
        bpf_map_update_elem(&callers, &cookie, &now, BPF_ANY);
    else if (was->act != act)
        was->act = act;
    return 1;
}

SEC("cgroup/sock_create")
int on_create(struct bpf_sock* sk) { return note(sk, SOCKET_ACT_CREATE); }

SEC("cgroup/post_bind4")
int on_bind4(struct bpf_sock* sk) { return note(sk, SOCKET_ACT_BIND); }

SEC("cgroup/post_bind6")
int on_bind6(struct bpf_sock* sk) { return note(sk, SOCKET_ACT_BIND); }

/* A send names the local port (bound by then); a connect only the remote end
 * (an unbound socket gets its port after the hook). */
static __always_inline void note_end(struct bpf_sock_addr* sa, int connect, int ipv6) {
    if (sa->protocol != IPPROTO_UDP && sa->protocol != IPPROTO_UDPLITE) return;
    struct datagram_end end = {.protocol = (__u8)sa->protocol, .remote = (__u8)connect};
    if (connect) {
        end.port = bpf_ntohs((__u16)sa->user_port);
        if (ipv6) {
            __u32 words[4] = {sa->user_ip6[0], sa->user_ip6[1], sa->user_ip6[2], sa->user_ip6[3]};
            __builtin_memcpy(end.address, words, 16);
        } else {
            __u32 ip4 = sa->user_ip4;
            end.address[10] = end.address[11] = 0xff;
            __builtin_memcpy(&end.address[12], &ip4, 4);
        }
    } else {
        struct bpf_sock* sk = sa->sk;
        if (!sk || sk->src_port == 0) return;
        end.port = (__u16)sk->src_port;
    }
    __u64 cookie = bpf_get_socket_cookie(sa);
    __u64* was = bpf_map_lookup_elem(&datagram_ends, &end);
    if (!was || *was != cookie) bpf_map_update_elem(&datagram_ends, &end, &cookie, BPF_ANY);
}

SEC("cgroup/connect4")
int on_connect4(struct bpf_sock_addr* sa) {
    note_end(sa, 1, 0);
    return note(sa, SOCKET_ACT_CONNECT);
}

SEC("cgroup/connect6")
int on_connect6(struct bpf_sock_addr* sa) {
    note_end(sa, 1, 1);
    return note(sa, SOCKET_ACT_CONNECT);
}

SEC("cgroup/sendmsg4")
int on_send4(struct bpf_sock_addr* sa) {
    note_end(sa, 0, 0);
    return note(sa, SOCKET_ACT_SEND);
}

SEC("cgroup/sendmsg6")
int on_send6(struct bpf_sock_addr* sa) {
    note_end(sa, 0, 1);
    return note(sa, SOCKET_ACT_SEND);
}

SEC("cgroup/recvmsg4")
int on_receive4(struct bpf_sock_addr* sa) { return note(sa, SOCKET_ACT_RECEIVE); }

SEC("cgroup/recvmsg6")
int on_receive6(struct bpf_sock_addr* sa) { return note(sa, SOCKET_ACT_RECEIVE); }

