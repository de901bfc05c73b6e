/*
 * Tables that both ends of the query must agree on: checksum() reads kChecksumSampling to pick its
 * sampled bytes, and scramble() derives its key with kScrambleModulus.
 */
#include "query/protocol_constants.hpp"

namespace fluxa::query {

const std::array<std::uint8_t, 10> kChecksumSampling = {3, 7, 1, 9, 0, 5, 2, 8, 6, 4};
const std::uint32_t kScrambleModulus = 251;

}  // namespace fluxa::query
