// Every fixed record decoder and the variable-length record parsers, with the debug form of
// whatever decodes.
#include "fuzz_env.hpp"
#include "net/records.hpp"

using namespace fluxa::net;

namespace {

template <class R>
void decode_as(fluxa::ByteSpan bytes) {
  // Anything that decodes also goes through debug_form, so the formatting runs on fuzzed field
  // values.
  if (auto r = from_bytes_to_struct<R>(bytes)) (void)debug_form(*r);
  // Fed the record's exact size too, so the field decoding itself is reached.
  if (bytes.size() >= R::kSize) {
    // The size check above keeps first(R::kSize) within the input.
    if (auto r = from_bytes_to_struct<R>(bytes.first(R::kSize))) (void)debug_form(*r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [selector, rest] = fluxa::fuzz::select(data, size);
  // Selectors 0 to 20 pick a fixed record, and 21 to 23 pick the variable-length parsers; e.g.
  // selector 45 gives 45 % 24 = 21.
  switch (selector % 24) {
    case 0: decode_as<TCMDHeader>(rest); break;
    case 1: decode_as<TUDPDataHeaderResp>(rest); break;
    case 2: decode_as<ClientRequestRegister>(rest); break;
    case 3: decode_as<ServerResponseRegister>(rest); break;
    case 4: decode_as<ClientRequestDownServerAddrV3>(rest); break;
    case 5: decode_as<ServerResponseDownServerAddrV3>(rest); break;
    case 6: decode_as<TUserLoginV2>(rest); break;
    case 7: decode_as<ServerResponseLogin>(rest); break;
    case 8: decode_as<ShareEntry>(rest); break;
    case 9: decode_as<UpdateFileToSpV3Head>(rest); break;
    case 10: decode_as<ServerResponseUpdateFileToSp>(rest); break;
    case 11: decode_as<TSeaFileInfoV3>(rest); break;
    case 12: decode_as<PeerRecord>(rest); break;
    case 13: decode_as<SeaFileP2PV4Head>(rest); break;
    case 14: decode_as<TCallUser>(rest); break;
    case 15: decode_as<TransferCallMeHead>(rest); break;
    case 16: decode_as<ServerRequestCallMeV2>(rest); break;
    case 17: decode_as<Client2ClientReqCheckSumId>(rest); break;
    case 18: decode_as<Client2ClientRspSetSumId>(rest); break;
    case 19: decode_as<GetFileDataHead>(rest); break;
    case 20: decode_as<P2PSwapVersion>(rest); break;
    case 21:
      // Only the peers of a parsed reply are formatted.
      if (auto r = parse_sea_file_reply(rest))
        for (const auto& p : r->peers) (void)debug_form(p);
      break;
    case 22:
      (void)parse_update_file(rest);
      (void)parse_transfer_callme(rest);
      break;
    // Since selector % 24 is at most 23, only 23 reaches this branch.
    default:
      (void)parse_get_file_data(rest);
      (void)record_command(rest);
  }
  return 0;
}
