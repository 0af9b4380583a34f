// The only file compiled against libssh's private headers. They are fetched for
// the pinned libssh version at configure time (cmake/libssh_private.cmake); the
// functions used here (_ssh_buffer_pack, ssh_packet_send) are global symbols of
// the static library only. A change of libssh fails the configure step, and
// tests/ssh checks the reason code the OpenSSH client reports.
#include "ssh/libssh_private.h"

#ifdef BRIVANE_LIBSSH_STATIC

#include "libssh/priv.h"
#include "libssh/buffer.h"
#include "libssh/channels.h"
#include "libssh/messages.h"
#include "libssh/packet.h"
#include "libssh/session.h"
#include "libssh/ssh2.h"

int brivane_refuse_channel_open(ssh_message msg) {
  static const char reason[] = "unknown channel type";
  ssh_session session = msg->session;
  int rc =
      ssh_buffer_pack(session->out_buffer, "bddss", SSH2_MSG_CHANNEL_OPEN_FAILURE,
                      msg->channel_request_open.sender, SSH2_OPEN_UNKNOWN_CHANNEL_TYPE, reason, "");
  if (rc != SSH_OK) {
    ssh_buffer_reinit(session->out_buffer);
    return SSH_ERROR;
  }
  return ssh_packet_send(session);
}

int brivane_channel_open_refusal_reason(void) {
  return SSH2_OPEN_UNKNOWN_CHANNEL_TYPE;
}

void brivane_release_global_request(ssh_message msg) {
  // libssh frees only the message itself after the callback returns.
  SAFE_FREE(msg->global_request.bind_address);
}

int brivane_channel_request_want_reply(ssh_message msg) {
  return msg->channel_request.want_reply ? 1 : 0;
}

int brivane_deferred_replies(void) {
  return 1;
}

int brivane_reply_channel_request(ssh_session session, ssh_channel channel, int ok) {
  if (channel->state != SSH_CHANNEL_STATE_OPEN) return SSH_ERROR;
  int rc = ssh_buffer_pack(session->out_buffer, "bd",
                           ok ? SSH2_MSG_CHANNEL_SUCCESS : SSH2_MSG_CHANNEL_FAILURE,
                           channel->remote_channel);
  if (rc != SSH_OK) {
    ssh_buffer_reinit(session->out_buffer);
    return SSH_ERROR;
  }
  return ssh_packet_send(session);
}

#else

#include <libssh/server.h>

int brivane_refuse_channel_open(ssh_message msg) {
  return ssh_message_reply_default(msg);
}

int brivane_channel_open_refusal_reason(void) {
  return 1;
}

void brivane_release_global_request(ssh_message msg) {
  // The address is a plain heap string that libssh forgets to free after the
  // callback; the message is not read again afterwards.
  ssh_string_free_char((char*)ssh_message_global_request_address(msg));
}

int brivane_channel_request_want_reply(ssh_message msg) {
  (void)msg;
  return -1;
}

int brivane_deferred_replies(void) {
  return 0;
}

int brivane_reply_channel_request(ssh_session session, ssh_channel channel, int ok) {
  (void)session;
  (void)channel;
  (void)ok;
  return -2;
}

#endif
