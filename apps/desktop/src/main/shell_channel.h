// The page channels' transport. The page polls each channel it made with a
// request on the IPC scheme; the answer stays open and carries the
// channel's messages as they are sent, until it has carried its budget or
// the channel closes. GTK and WebKit are touched on the main thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "main/page_channel.h"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _GInputStream GInputStream;
typedef struct _GBytes GBytes;

namespace pemvo::desktop {

class LongPollChannel : public PageChannel {
 public:
  static std::shared_ptr<LongPollChannel> create();

  // Main thread: the page asks for messages.
  virtual void poll(WebKitURISchemeRequest* request) = 0;
  // Main thread: the page that made this channel is gone; sends fail from
  // now on and nothing stays queued.
  virtual void close() = 0;
};

// Answers a request on one of the shell's schemes (`length` -1: unknown).
void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, int64_t length,
                        const char* content_type, bool cors, bool with_csp, unsigned status = 200);
void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* content_type, bool cors,
                       bool with_csp, unsigned status = 200);

}  // namespace pemvo::desktop
