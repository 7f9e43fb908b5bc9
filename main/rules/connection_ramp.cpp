#include "rules/connection_ramp.h"

#include <algorithm>

namespace klipsa {
namespace {

using namespace std::chrono_literals;

// A rate that grew less than this from one window to the next has settled.
constexpr double still_growing = 1.15;
// Together the two must bring this much more than one alone.
constexpr double clear_gain = 1.3;
// One connection is measured at most this long before the trial starts anyway.
constexpr auto longest_alone = 3s;
// Servers that cap a connection's rate send in bursts, a fraction of a second apart: shorter windows would
// measure the bursts.
constexpr auto shortest_window = 300ms;
// A connection that keeps fewer bytes than this in flight over a real round trip is held back by loss or by the
// server, not by the path, which would let its window grow: more connections bring more. A trial there is
// noisy, as a single loss halves one connection's rate, and a wrong verdict of one costs several times the
// download's time. On a local link the round trip says nothing of the window, so it has to be this long.
constexpr uint64_t narrow_window = 64 * 1024;
constexpr auto real_round_trip = 10ms;

double rate_of(uint64_t bytes, connection_ramp::clock::duration during) {
    const double seconds = std::chrono::duration<double>(during).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

}  // namespace

connection_ramp::connection_ramp(clock::time_point start, uint64_t bytes, std::chrono::microseconds round_trip,
                                 clock::time_point trial_from)
    : window_(std::max<clock::duration>(shortest_window, 4 * round_trip)),
      // A new connection needs a round trip to open and one for its first byte before it counts.
      settle_(3 * round_trip + 20ms),
      round_trip_(round_trip),
      began_(start),
      trial_from_(trial_from),
      window_start_(start),
      began_bytes_(bytes),
      window_bytes_(bytes) {}

void connection_ramp::measure_anew(clock::time_point now, uint64_t bytes) {
    if (phase_ == phase::alone)
        *this = connection_ramp(now, bytes, round_trip_, trial_from_);
}

connection_ramp::verdict connection_ramp::observe(clock::time_point now, uint64_t bytes) {
    if (phase_ == phase::done)
        return verdict::decided;
    if (phase_ == phase::alone) {
        if (now <= began_) {
            window_bytes_ = began_bytes_ = bytes;
            return verdict::measuring;
        }
        if (now - window_start_ < window_)
            return verdict::measuring;
        const double rate = rate_of(bytes - window_bytes_, now - window_start_);
        ++windows_;
        // A window as empty as the one before did not grow either: a server that sends in bursts leaves such pairs.
        const bool grew = rate > 0 && rate >= still_growing * last_rate_;
        const bool settled = windows_ >= 2 && !grew;
        if (!settled && now - began_ < longest_alone) {
            last_rate_ = rate;
            window_start_ = now;
            window_bytes_ = bytes;
            return verdict::measuring;
        }
        // The lower of the two: a server's first burst (many give a new connection a second's worth at once) must
        // not set it, as a trial judged against too high a rate would keep one connection where more bring more.
        settled_rate_ = windows_ >= 2 ? std::min(rate, last_rate_) : rate;
        alone_rate_ = rate_of(bytes - began_bytes_, now - began_);
        // Both windows: a loss recovery on a wide path may starve one of them. The higher may keep up to twice as
        // much, as the first losses after a start leave a window wider than the one loss holds it to later.
        const double round_trip = std::chrono::duration<double>(round_trip_).count();
        const double narrow = static_cast<double>(narrow_window);
        const bool few_in_flight = windows_ >= 2 ? std::min(rate, last_rate_) * round_trip < narrow &&
                                                       std::max(rate, last_rate_) * round_trip < 2 * narrow
                                                 : rate * round_trip < narrow;
        if (round_trip_ >= real_round_trip && few_in_flight) {
            phase_ = phase::done;
            return verdict::more_help;
        }
        // A window well below the one before is no rate to try against: after a start that overshot a queue the
        // path's rate comes back, and a trial judged against the dip would take more connections for nothing.
        // One dip only: a server that caps each connection sends in bursts, and dips again and again.
        const bool dipped = windows_ >= 2 && rate * still_growing < last_rate_ && !dip_passed_;
        dip_passed_ = dip_passed_ || dipped;
        if ((dipped && now - began_ < longest_alone) || now < trial_from_) {
            last_rate_ = rate;
            window_start_ = now;
            window_bytes_ = bytes;
            return verdict::measuring;
        }
        phase_ = phase::trial;
        window_start_ = now;
        window_bytes_ = bytes;
        trial_counting_ = false;
        return verdict::start_trial;
    }
    if (!trial_counting_) {
        if (now - window_start_ < settle_)
            return verdict::trying;
        trial_counting_ = true;
        window_start_ = now;
        window_bytes_ = bytes;
        return verdict::trying;
    }
    // A clear gain is taken after one window; a doubt gets a second, as bursts may fall either side of a window.
    if (now - window_start_ < window_)
        return verdict::trying;
    const bool gain = rate_of(bytes - window_bytes_, now - window_start_) >= clear_gain * settled_rate_;
    if (!gain && now - window_start_ < 2 * window_)
        return verdict::trying;
    phase_ = phase::done;
    return gain ? verdict::more_help : verdict::one_is_enough;
}

}  // namespace klipsa
