// Writes a small seed corpus for every fuzz target, made with the engine's own encoders:
// real records, packets and files. usage: fuzz_make_seeds FOLDER
#include <fstream>
#include <iostream>

#include "config/config.hpp"
#include "config/task_store.hpp"
#include "fuzz_env.hpp"
#include "net/encrypt.hpp"
#include "net/frame.hpp"
#include "net/records.hpp"
#include "query/cache.hpp"
#include "query/records.hpp"
#include "platform/dns_message.hpp"
#include "platform/md5.hpp"

namespace {

using namespace fluxa;
// main sets this before any seed is written.
std::filesystem::path out_root;

// Each seed file is target/name: one selector byte, then the payload. This matches how
// fuzz::select splits an input.
void seed(const std::string& target, const std::string& name, std::uint8_t selector, ByteSpan bytes) {
  auto dir = out_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Passes the characters on as raw bytes, without a terminator.
void seed(const std::string& target, const std::string& name, std::uint8_t selector, std::string_view text) {
  seed(target, name, selector, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A command as it travels (selector 1) and as it is once the outer envelope is off (selector 0).
void datagram_seed(const std::string& name, const Bytes& record, bool is_data = false) {
  // A failed framing writes no seed. The framed form is stored under selector 1, which the
  // datagram target feeds unchanged.
  net::Datagram d;
  if (!(is_data ? net::frame_data(record, d) : net::frame_command(record, 42, d))) return;
  Bytes wire(d.bytes().begin(), d.bytes().end());
  seed("datagram", name + "_wire", 1, wire);
  Bytes plain = wire;
  // A copy is decrypted in place. If decryption fails or leaves fewer than 5 bytes, only the wire
  // seed exists.
  if (!net::decrypt_data_v2(plain) || plain.size() < 5) return;
  // The offset skips 5 bytes plus the count in byte 4, e.g. plain[4] = 20 gives p = 25. The
  // selector-0 seed holds what follows, which the target frames again with frame_data.
  std::size_t p = std::size_t{plain[4]} + 5;
  if (p < plain.size()) seed("datagram", name + "_plain", 0, ByteSpan(plain).subspan(p));
}

void datagram_seeds() {
  using namespace fluxa::net;
  // These hashes match the files the datagram target sets up: 5000 bytes of 0x5A for the shared
  // file and 70000 bytes of 1 for the download.
  const auto shared = md5(Bytes(5000, 0x5A));
  const auto download = md5(Bytes(70000, 1));
  GetFileDataHead get;
  get.file_hash = shared;
  // Blocks 0 to 4 all lie inside the 5000-byte shared file.
  datagram_seed("get_file_data", build_get_file_data(get, {0, 1, 2, 3, 4}));
  Client2ClientReqCheckSumId check;
  check.file_hash = shared;
  datagram_seed("check_sum_id", encode(check));
  P2PSwapVersion ver;
  ver.file_hash = download;
  datagram_seed("version", encode(ver));
  SeaFileP2PV4Head sea;
  sea.file_hash = download;
  PeerRecord peer;
  peer.user_id = 7;
  peer.peer_udp_port = 9;
  peer.progress = 100;
  peer.capability = kCapabilityUdpV1;
  // The peer is on loopback port 9, the same address the fuzz engine uses.
  peer.peer_ip = to_octets(boost::asio::ip::make_address_v4("127.0.0.1"));
  datagram_seed("sea_file_reply", build_sea_file_reply(sea, {peer, peer}));
  TUDPDataHeaderResp data;
  data.file_hash = download;
  data.block_index = 3;
  data.data_length = 1024;
  data.user_id = 7;
  Bytes packet = encode(data);
  // The packet gets 1024 + 4 + 3 = 1031 bytes of 0x11 after its encoded header.
  packet.resize(packet.size() + 1024 + 4 + 3, 0x11);
  datagram_seed("data", packet, true);
  datagram_seed("login_reply", encode(ServerResponseLogin{}));
}

void record_seeds() {
  using namespace fluxa::net;
  // Each selector equals the case in the records target's selector % 24 switch, e.g. 21 reaches
  // parse_sea_file_reply, and 23 falls through to parse_get_file_data.
  seed("records", "header", 0, encode(TCMDHeader{}));
  seed("records", "data_header", 1, encode(TUDPDataHeaderResp{}));
  seed("records", "register_reply", 3, encode(ServerResponseRegister{}));
  seed("records", "down_server", 5, encode(ServerResponseDownServerAddrV3{}));
  seed("records", "login", 6, encode(TUserLoginV2{}));
  seed("records", "login_reply", 7, encode(ServerResponseLogin{}));
  seed("records", "search", 11, encode(TSeaFileInfoV3{}));
  seed("records", "peer", 12, encode(PeerRecord{}));
  seed("records", "call_me", 16, encode(ServerRequestCallMeV2{}));
  seed("records", "set_sum_id", 18, encode(Client2ClientRspSetSumId{}));
  seed("records", "version", 20, encode(P2PSwapVersion{}));
  seed("records", "sea_file_reply", 21, build_sea_file_reply(SeaFileP2PV4Head{}, {PeerRecord{}, PeerRecord{}}));
  seed("records", "update_file", 22, build_update_file(UpdateFileToSpV3Head{}, {ShareEntry{}}));
  seed("records", "get_file_data", 23, build_get_file_data(GetFileDataHead{}, {1, 2, 3}));
}

void query_seeds() {
  // The map holds 'a' with the bytes "http" and 's' with 70000 as a little-endian u64.
  std::vector<query::MapEntry> info{{'a', Bytes{'h', 't', 't', 'p'}}, {'s', query::encode_u64_le(70000)}};
  // Selector 0 has the target frame the body. The "framed" seed is framed already and uses
  // selector 1, which the target feeds unchanged.
  seed("query_reply", "ok", 0, query::encode_item_result(0, info));
  seed("query_reply", "framed", 1, query::frame_body(query::encode_item_result(0, info)));
  seed("query_reply", "error", 0, query::encode_item_result(3, {}));
  {
    // A DNS server's answer: the query turned into a response with one address record.
    auto answer = *platform::dns::encode_query(0x1234, "query.fluxa.test", platform::dns::kTypeA);
    answer[2] = 0x81, answer[3] = 0x80, answer[7] = 1;
    const std::uint8_t record[] = {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    answer.insert(answer.end(), std::begin(record), std::end(record));
    seed("query_reply", "dns_a", 2, answer);
  }
}

void file_seeds() {
  config::Config c;
  c.p2s_server = "127.0.0.1";
  seed("stored_files", "config", 0, config::to_compact_json(c));
  // The task store, written by the store itself.
  fuzz::sandbox();
  (void)config::add_task("/tmp/a.mp4", "http://media/a.mp4", md5(Bytes(10, 1)), 10, config::TaskStatus::Downloading);
  (void)config::add_task("/tmp/b.mp4", "http://media/b.mp4", md5(Bytes(10, 2)), 10, config::TaskStatus::Finished);
  // Reads back the bytes add_task wrote. Without a path, no tasks seed is made.
  if (auto path = config::get_app_data_file_path("tasks.dat")) {
    std::ifstream in(*path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    seed("stored_files", "tasks", 1, bytes);
  }
  query::QueryResponse q;
  q.download_url = "http://media/a.mp4";
  q.file_size = 70000;
  q.part_hash.assign(32, 7);
  // 70000 bytes in 65536-byte parts gives 2 parts, hence 2 × 16 = 32 bytes of part_hash.
  q.part_size = 65536;
  seed("stored_files", "cache", 2, query::encode_cache(q));
  Bytes side{0x70, 0x11, 0x01, 0x10};  // 70000 bytes: 69 blocks, 2 pieces
  side.insert(side.end(), 16, 0xFF);
  side.insert(side.end(), 2, 0xFF);
  seed("stored_files", "side_files", 3, side);
}

void player_seeds() {
  // Even selectors reach decode_task_url.
  seed("player_input", "url", 0, "aHR0cDovL21lZGlhLmZsdXhhLnRlc3QvdGFpbC5tcDQ");
  seed("player_input", "range_open", 1, "bytes=0-");
  // The odd selectors set the buffer size to (selector >> 1) + 1: 1 for the seed above and 2 here.
  seed("player_input", "range_closed", 3, "bytes=100-199");
}

}  // namespace

// Exactly one argument is required, the output folder; each target gets its own subfolder.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_seeds FOLDER\n";
    return 2;
  }
  out_root = argv[1];
  datagram_seeds();
  record_seeds();
  query_seeds();
  file_seeds();
  player_seeds();
  return 0;
}
