/*
 * Unit tests check two peer-transfer helpers against fixed numbers. Reckon keeps a round-trip
 * estimate, its variance and a retransmit timeout. RequestBlocks is a fixed table of outstanding
 * block requests that reuses freed slots and scans for timeouts. Each test builds its own objects,
 * so nothing is shared between them.
 */
#include <gtest/gtest.h>

#include "transfer/reckon.hpp"
#include "transfer/request_blocks.hpp"

namespace fluxa::transfer {
namespace {

TEST(Reckon, InitAndOneSample) {
  Reckon r;
  EXPECT_EQ(r.rttvar(), 25u);
  EXPECT_EQ(r.get_rtt(), 0u);
  r.init();
  EXPECT_EQ(r.get_rtt(), 1000u);
  EXPECT_EQ(r.rttvar(), 25u);
  // The expected numbers fit rto = rtt + 4 × rttvar: 1000 + 4 × 25 = 1100 here, and 888 + 4 × 243
  // = 1860 after the sample.
  EXPECT_EQ(r.rto(), 1100u);
  r.measure(100, 0, 5000);
  EXPECT_EQ(r.get_rtt(), 888u);
  EXPECT_EQ(r.rttvar(), 243u);
  EXPECT_EQ(r.rto(), 1860u);
  r.measure(100, 1000, 5500);  // closer than the minimum gap: ignored
  EXPECT_EQ(r.get_rtt(), 888u);
}

TEST(Reckon, Clamp) {
  // Inputs at or below 50 are raised to 50 and inputs above 6000 are lowered to 6000; values in
  // between pass through unchanged.
  for (std::int64_t x : {0, 1, 50}) EXPECT_EQ(Reckon::clamp(x), 50u) << x;
  EXPECT_EQ(Reckon::clamp(51), 51u);
  EXPECT_EQ(Reckon::clamp(6000), 6000u);
  EXPECT_EQ(Reckon::clamp(6001), 6000u);
  Reckon r;
  r.init();
  for (int i = 0; i < 50; ++i) r.measure(5000, 0, 10000 + i);
  EXPECT_LE(r.rto(), 6000u);
  // Fifty large samples and then two hundred zero samples push the timeout toward each end, and it
  // must stay inside the clamp range both times.
  for (int i = 0; i < 200; ++i) r.measure(0, 0, 20000 + i);
  EXPECT_GE(r.rto(), 50u);
}

TEST(RequestBlocks, SlotsCountAndLookup) {
  RequestBlocks w;
  // Sixteen requests fill the table, so the table has exactly sixteen slots.
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(w.add_block(100 + i, 1, 50));
  EXPECT_FALSE(w.add_block(999, 1, 50));  // full
  EXPECT_EQ(w.get_count(), 16);
  EXPECT_TRUE(w.del_block(105));
  EXPECT_TRUE(w.del_block(103));
  EXPECT_FALSE(w.del_block(103));  // no longer in use
  EXPECT_EQ(w.get_count(), 14);
  ASSERT_TRUE(w.add_block(777, 2, 50));  // lowest free slot: the one 103 had
  auto freed = w.get_block(105);
  ASSERT_TRUE(freed);
  EXPECT_FALSE(freed->in_use);  // still found after release
  EXPECT_FALSE(w.del_block(4242));
  EXPECT_EQ(w.get_count(), 15);
}

TEST(RequestBlocks, TimedOutSlotIsResentEveryScanUntilTheTenth) {
  RequestBlocks w;
  ASSERT_TRUE(w.add_block(7, 1000, 50));
  ASSERT_TRUE(w.add_block(8, 1000, 50));
  EXPECT_TRUE(w.scan_timeouts(1040, 50).resend.empty());  // not yet
  for (int i = 0; i < 10; ++i) {
    auto scan = w.scan_timeouts(1100 + i, 50);
    EXPECT_EQ(scan.resend, (std::vector<std::uint32_t>{7, 8})) << i;
    EXPECT_EQ(scan.dead, 0u);
  }
  // Both requests have now been resent ten times, so they are counted as dead instead of being
  // resent again.
  auto last = w.scan_timeouts(2000, 50);
  EXPECT_TRUE(last.resend.empty());
  EXPECT_EQ(last.dead, 2u);
  EXPECT_EQ(last.in_use, 2u);  // all in use are dead: the peer is given up
}

}  // namespace
}  // namespace fluxa::transfer
