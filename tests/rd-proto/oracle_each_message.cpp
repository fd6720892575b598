// Every message type through both codecs. The instantiations for all types
// in one unit take minutes to compile, so this file is compiled
// PEMVO_ORACLE_SHARES times, once per PEMVO_ORACLE_SHARE, and each unit
// instantiates only the types whose position in the list falls in its share.
#include "oracle_round_trip.h"

#include <cstdint>

#ifndef PEMVO_ORACLE_SHARE
#error "PEMVO_ORACLE_SHARE and PEMVO_ORACLE_SHARES come from the build"
#endif

namespace pemvo::rd_proto::oracle {
namespace {

// `index` is the type's position in PEMVO_ORACLE_MESSAGES; the seed follows
// it, so a failure reproduces whatever the number of shares.
template <class M, class P, int index>
void round_trip_if_in_share(const char* name, uint64_t first_seed, bool long_runs, int iterations) {
  if constexpr (index % PEMVO_ORACLE_SHARES == PEMVO_ORACLE_SHARE) {
    Rng rng(first_seed + index);
    if (long_runs) rng.with_long_runs();
    round_trip<M, P>(name, rng, iterations);
  }
}

#define PEMVO_CAT_(a, b) a##b
#define PEMVO_CAT(a, b) PEMVO_CAT_(a, b)
#define PEMVO_SHARE_SUITE PEMVO_CAT(OracleShare, PEMVO_ORACLE_SHARE)

TEST(PEMVO_SHARE_SUITE, EveryMessageRoundTripsBothWays) {
  constexpr int first = __COUNTER__ + 1;
#define PEMVO_ROUND_TRIP(Ours, Theirs) \
  round_trip_if_in_share<Ours, Theirs, __COUNTER__ - first>(#Ours, 1, false, 60);
  PEMVO_ORACLE_MESSAGES(PEMVO_ROUND_TRIP)
#undef PEMVO_ROUND_TRIP
}

// Long strings and byte strings anywhere: nested, repeated, in unions and
// among unknown fields.
TEST(PEMVO_SHARE_SUITE, EveryMessageWithLongRunsRoundTrips) {
  constexpr int first = __COUNTER__ + 1;
#define PEMVO_ROUND_TRIP(Ours, Theirs) \
  round_trip_if_in_share<Ours, Theirs, __COUNTER__ - first>(#Ours, 5001, true, 8);
  PEMVO_ORACLE_MESSAGES(PEMVO_ROUND_TRIP)
#undef PEMVO_ROUND_TRIP
}

}  // namespace
}  // namespace pemvo::rd_proto::oracle
