/*
 * Runs each libFuzzer input, unfiltered, through check_message instantiated for RendezvousMessage.
 */
#include "message_fuzz.inc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_message<pemvo::rd_proto::RendezvousMessage>(data, size);
  return 0;
}
