#pragma once

// The few things brivane needs from libssh that its public API does not offer.
// Implemented in libssh_private.c; only src/ssh includes this header.

#include <libssh/libssh.h>

#ifdef __cplusplus
extern "C" {
#endif

// Refuses a channel opening with reason 3 ("unknown channel type") and that
// text. Falls back to libssh's refusal (reason 1) when built without the
// private headers. Returns SSH_OK or SSH_ERROR.
int brivane_refuse_channel_open(ssh_message msg);

// The reason code brivane_refuse_channel_open sends.
int brivane_channel_open_refusal_reason(void);

// Frees what libssh leaks of a global request handed to the global-request
// callback (the bind address of tcpip-forward). Call after replying.
void brivane_release_global_request(ssh_message msg);

// Whether a channel request wants a reply (1), does not (0), or cannot be told (-1).
int brivane_channel_request_want_reply(ssh_message msg);

// Whether brivane_reply_channel_request works in this build (1) or not (0).
int brivane_deferred_replies(void);

// Answers a channel request later than its callback: sends
// SSH_MSG_CHANNEL_SUCCESS or _FAILURE to the channel's peer. Returns SSH_OK,
// SSH_ERROR, or -2 when built without the private headers (the caller must then
// answer inside the callback).
int brivane_reply_channel_request(ssh_session session, ssh_channel channel, int ok);

#ifdef __cplusplus
}
#endif
