// The beanstalkd text protocol over one TCP socket: one function per command, plus
// connecting, closing, reply reading and status texts. Plain functions on a socket
// handle that return status codes; nothing here throws or logs. Memory handed to the
// caller comes from malloc and is released with proto_free_job / proto_free_reply or
// free().
//
// Each command is one send followed by the reading of one reply (no pipelining). A
// reply that begins with none of the words listed for its command is PROTO_FAIL.
//
// Socket settings of every connection: receive and send time-outs of 2000 ms (a
// reserve-with-timeout of N seconds waits N + 2 s for its reply), linger on with 0 s
// (closing resets the connection), Nagle's algorithm on. Sends never raise SIGPIPE.
// Handles are file descriptors: 0 is a valid handle, negative values are not.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

enum ProtoStatus : int {
  PROTO_OK = 0,
  PROTO_FAIL = -1,
  PROTO_EXPECTED_CRLF = -2,
  PROTO_JOB_TOO_BIG = -3,
  PROTO_DRAINING = -4,
  PROTO_TIMED_OUT = -5,
  PROTO_NOT_FOUND = -6,
  PROTO_DEADLINE_SOON = -7,
  PROTO_BURIED = -8,
  PROTO_NOT_IGNORED = -9,   // has a text; no command produces it
};

// A job handed to the caller; release with proto_free_job.
struct ProtoJob {
  int64_t id;
  char* data;      // the body as received, owned by the record; null for an empty body
  uint64_t size;   // the byte count of the reply line
};

// One reply while it is read: the line (NUL-terminated, without CR LF) and its body.
struct ProtoReply {
  char* line;     // 512-byte buffer
  char* body;     // null when the reply has none
  size_t size;    // body bytes (the closing CR LF follows them in the buffer)
};

// Called before every receive (mode 1) and send (mode 2) while set. With a hook set, a
// receive on a non-blocking socket that would block is repeated.
typedef void (*ProtoPollHook)(int mode, int handle);
void proto_set_poll_hook(ProtoPollHook hook);
void proto_reset_poll_hook();

// ---- connection and utilities ------------------------------------------------------------
// Connects to host:port (IPv4) within `timeout_seconds` (whole milliseconds, fraction cut
// off). Returns the socket handle (>= 0), PROTO_FAIL or PROTO_TIMED_OUT.
int proto_connect(const char* host, unsigned port, float timeout_seconds);
// Closes the socket when the handle is valid; always 0.
int proto_disconnect(int handle);
// The first IPv4 address of host and port: 0, or -1 when there is none.
int proto_resolve(const char* host, unsigned port, sockaddr_in* out);
int proto_socket_startup();   // nothing to start on this platform: 0
int proto_socket_cleanup();   // 0
// The text of a status code, by its absolute value; null beyond 9.
const char* proto_status_text(int status);
void proto_version(int* major, int* minor, int* patch);   // 1.2.0
void proto_free_job(ProtoJob* job);
void proto_free_reply(ProtoReply* reply);

// True for a tube name of beanstalkd's grammar: 1 to 200 bytes of letters, digits and
// "-+/;.$_()", not starting with "-". Commands refuse other names with PROTO_FAIL before
// anything is sent, so a name can never add a command of its own.
bool proto_valid_tube_name(const char* tube);

// ---- commands ------------------------------------------------------------------------------
int proto_use(int handle, const char* tube);                 // USING
int proto_watch(int handle, const char* tube);               // WATCHING
int proto_ignore(int handle, const char* tube);              // WATCHING (NOT_IGNORED fails)
// The new job's id on INSERTED or BURIED; -2, -3 or -4 for EXPECTED_CRLF, JOB_TOO_BIG and
// DRAINING; PROTO_FAIL otherwise.
int64_t proto_put(int handle, uint32_t priority, uint32_t delay, uint32_t ttr,
                  const void* data, size_t bytes);
int proto_delete(int handle, int64_t id);                    // DELETED, NOT_FOUND
// On PROTO_OK *job receives the reserved job; TIMED_OUT and DEADLINE_SOON map to codes.
int proto_reserve(int handle, ProtoJob** job);
int proto_reserve_with_timeout(int handle, uint32_t seconds, ProtoJob** job);
int proto_release(int handle, int64_t id, uint32_t priority, uint32_t delay);   // RELEASED, BURIED, NOT_FOUND
int proto_bury(int handle, int64_t id, uint32_t priority);   // BURIED, NOT_FOUND
int proto_touch(int handle, int64_t id);                     // TOUCHED, NOT_FOUND
int proto_peek(int handle, int64_t id, ProtoJob** job);      // FOUND, NOT_FOUND
int proto_peek_ready(int handle, ProtoJob** job);
int proto_peek_delayed(int handle, ProtoJob** job);
int proto_peek_buried(int handle, ProtoJob** job);
int proto_kick(int handle, int bound);                       // KICKED (count not used)
// *tube receives a copy of the used tube's name (free it).
int proto_list_tube_used(int handle, char** tube);
// *text receives the YAML text of the OK reply (free it).
int proto_list_tubes(int handle, char** text);
int proto_list_tubes_watched(int handle, char** text);
int proto_stats(int handle, char** text);
int proto_stats_job(int handle, int64_t id, char** text);
int proto_stats_tube(int handle, const char* tube, char** text);

// ---- shared exchanges ----------------------------------------------------------------------
// Reads one reply: the line until CR LF (at most 511 bytes) and, with `with_body`, the
// body whose byte count ends the line (at most 1 GiB) plus its CR LF.
int proto_read_reply(int handle, bool with_body, ProtoReply** reply);
// Sends `command` and reads a RESERVED / FOUND / OK reply into a job or text.
int proto_reserve_job(int handle, const char* command, ProtoJob** job);
int proto_peek_job(int handle, const char* command, ProtoJob** job);
int proto_yaml_command(int handle, const char* command, char** text);
