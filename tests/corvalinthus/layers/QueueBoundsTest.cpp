// The record of which slices are over their bound, when a slice's crossings
// are reported from several threads: a delivery that went over and a pass
// that came back each report after letting the queue lock go, so their
// reports may arrive in either order.
#include <gtest/gtest.h>

#include <atomic>

#include "corvalinthus/layers/QueueBounds.h"

namespace {

using corvalinthus::layers::QueueBounds;

struct CountingWaiter : QueueBounds::Waiter {
  void onQueuesBelowBound() override { ++resumed; }
  int resumed = 0;
};

TEST(QueueBounds, AReportThatLostARaceLeavesTheSlicesPresentState) {
  // Steps: '+' the slice crosses over, '-' it comes back (each under its
  // queue lock), 'r' one of those crossings' reports arrives. Every
  // crossing is followed by its report sooner or later; a report that
  // comes late must not undo a newer state.
  struct Case {
    const char* steps;
    bool overAtEnd;
  };
  const Case cases[] = {
      {"+r-r", false},    // in order
      {"+-rr", false},    // the pass came back before the delivery reported over
      {"-+rr", true},     // came back and went over again before either report
      {"+-+rrr", true},   // over again before any report
      {"+r-+-rrr", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    QueueBounds bounds(65536);
    const int slice = 0, other = 1;
    std::atomic<bool> over(false);
    CountingWaiter generator, peer;
    // A second slice over holds the generators until this one is back too.
    bounds.sliceOverBound(&other);
    ASSERT_TRUE(bounds.hold(&generator));
    bool peerHeld = false;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      if (*step == 'r') {
        bounds.sliceBoundChanged(&slice, over);
        // A peer that delivered while the slice is recorded over is held.
        if (!peerHeld) peerHeld = bounds.holdFor(&slice, &peer);
      } else {
        over.store(*step == '+');
      }
    }
    // Recorded over exactly when the slice is; a held peer is resumed once
    // it is back, and so, with the other slice back, are the generators.
    CountingWaiter later;
    EXPECT_EQ(c.overAtEnd, bounds.holdFor(&slice, &later));
    bounds.forget(&later);
    EXPECT_EQ(peerHeld && !c.overAtEnd ? 1 : 0, peer.resumed);
    bounds.forget(&peer);
    bounds.sliceBackInBound(&other);
    EXPECT_EQ(c.overAtEnd ? 0 : 1, generator.resumed);
    EXPECT_EQ(c.overAtEnd, bounds.anyOverBound());
  }
}

}  // namespace
