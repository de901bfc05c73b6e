/*
 * Declares the fixed wire records of the peer protocol as plain structs. Each struct carries its
 * byte size kSize, a display name kName and a visit template that hands every field, in wire
 * order, to a visitor such as decode_fields. The field widths in visit order add up exactly to
 * kSize, so the wire layout has no padding: TCMDHeader, for instance, is 1+1+4+8+4+2 = 20 bytes.
 * Received fixed records go through from_bytes_to_struct, which insists on the exact size. Records
 * with a variable tail have a Head struct plus build_ and parse_ functions that add or split off
 * the repeated entries. Command fields default to their own command code.
 */
#pragma once
// The records of the peer network, each with its exact layout. Offsets are those of the wire;
// sizes are checked by tests against hand-written bytes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "net/command.hpp"
#include "net/wire.hpp"

namespace fluxa::net {

// "2.8.0.40" in number form.
inline constexpr std::uint32_t kClientVersion = 0x02080028;
// Default build_ver of P2PSwapVersion; TSeaFileInfoV3 leaves its own build_ver at zero instead.
inline constexpr std::uint32_t kBuildVersion = 0x00010000;
// "quorvelaPlayer" in a 32-byte zero-padded field.
std::array<std::uint8_t, 32> process_name_field();

// Distinct single bits, so both can be set together in one byte such as PeerRecord::capability.
inline constexpr std::uint8_t kCapabilityUdpV1 = 0x01;
inline constexpr std::uint8_t kCapabilityUdpV2 = 0x02;

// Header in front of every command record: read_command skips these 20 bytes to reach the record
// and reads the sender's user_id from offsets 6 to 13, right after protocol, second and the
// four-byte crc.
struct TCMDHeader {
  static constexpr std::size_t kSize = 20;
  static constexpr const char* kName = "TCMDHeader";
  // read_command accepts only prefixes starting with 1; data packets start with TUDPDataHeaderResp
  // instead, whose protocol defaults to 2.
  std::uint8_t protocol = 1;
  std::uint8_t second = 1;
  std::uint32_t crc = 0;
  std::uint64_t user_id = 0;
  std::uint32_t zero = 0;
  std::uint16_t one = 1;
  template <class V> void visit(V& v) {
    v("protocol", protocol); v("second", second); v("crc", crc); v("user_id", user_id); v("zero", zero); v("one", one);
  }
};

// Head of a data packet, 1+4+16+8+1+4+2 = 36 bytes. LoginState decodes only these first 36 bytes
// and routes the whole packet to the download task named by file_hash, leaving the payload after
// it to that task.
struct TUDPDataHeaderResp {
  static constexpr std::size_t kSize = 36;
  static constexpr const char* kName = "TUDPDataHeaderResp";
  static constexpr bool kHasCommand = false;
  std::uint8_t protocol = 2;
  std::uint32_t crc = 0;
  FileHash file_hash{};
  std::uint64_t user_id = 0;
  std::uint8_t ex_flag = 1;
  std::uint32_t block_index = 0;
  std::uint16_t data_length = 0;
  template <class V> void visit(V& v) {
    v("protocol", protocol); v("crc", crc); v("file_hash", file_hash); v("user_id", user_id); v("ex_flag", ex_flag);
    v("block_index", block_index); v("data_length", data_length);
  }
};

// Registration request: the command code plus 21 reserved bytes, 2+21 = 23; RegisterWaitState
// waits for a ServerResponseRegister after sending it.
struct ClientRequestRegister {
  static constexpr std::size_t kSize = 23;
  static constexpr const char* kName = "ClientRequestRegister";
  std::uint16_t cmd = to_u16(Command::ClientRequestRegister);
  std::array<std::uint8_t, 21> reserved{};
  template <class V> void visit(V& v) { v("cmd", cmd); v("reserved", reserved); }
};

// Carries the user_id handed out by the registration server; RegisterWaitState stores it in the
// session and writes it to the saved configuration.
struct ServerResponseRegister {
  static constexpr std::size_t kSize = 12;
  static constexpr const char* kName = "ServerResponseRegister";
  std::uint16_t cmd = to_u16(Command::ServerResponseRegister);
  std::uint64_t user_id = 0;
  std::uint16_t unread = 0;
  template <class V> void visit(V& v) { v("cmd", cmd); v("user_id", user_id); v("unread", unread); }
};

// Relay-settings query; ToGetUpState waits for a ServerResponseDownServerAddrV3 after it goes out.
struct ClientRequestDownServerAddrV3 {
  static constexpr std::size_t kSize = 13;
  static constexpr const char* kName = "ClientRequestDownServerAddrV3";
  std::uint16_t cmd = to_u16(Command::ClientRequestDownServerAddrV3);
  std::uint8_t reserved1 = 0;
  std::uint32_t client_version = kClientVersion;
  std::uint32_t reserved2 = 0;
  std::uint16_t reserved3 = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("reserved1", reserved1); v("client_version", client_version); v("reserved2", reserved2);
    v("reserved3", reserved3);
  }
};

// Relay settings reply, 2+1+8×2+4+2+4+2 = 31 bytes. ToGetUpState accepts it only with result 1 and
// a udp_proxy_addr other than all 0xFF octets, then copies each interval and both proxy endpoints
// into ServerControl.
struct ServerResponseDownServerAddrV3 {
  static constexpr std::size_t kSize = 31;
  static constexpr const char* kName = "ServerResponseDownServerAddrV3";
  std::uint16_t cmd = to_u16(Command::ServerResponseDownServerAddrV3);
  std::uint8_t result = 0;
  std::uint16_t login_type = 0;
  std::uint16_t upload_downloaded_interval = 0;
  std::uint16_t upload_downloading_interval = 0;
  std::uint16_t check_sp_alive_interval = 0;
  std::uint16_t keep_alive_interval = 0;
  std::uint16_t max_upload_num_per_packet = 0;
  std::uint16_t default_sea_file_interval = 0;
  std::uint16_t min_sea_file_interval = 0;
  // Held as octets and converted with from_octets, while Ipv4Number fields such as
  // PeerRecord::local_ip go through from_number.
  Ipv4Octets udp_proxy_addr;
  std::uint16_t udp_proxy_port = 0;
  Ipv4Octets tcp_proxy_addr;
  std::uint16_t tcp_proxy_port = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("result", result); v("login_type", login_type);
    v("upload_downloaded_interval", upload_downloaded_interval);
    v("upload_downloading_interval", upload_downloading_interval);
    v("check_sp_alive_interval", check_sp_alive_interval); v("keep_alive_interval", keep_alive_interval);
    v("max_upload_num_per_packet", max_upload_num_per_packet);
    v("default_sea_file_interval", default_sea_file_interval); v("min_sea_file_interval", min_sea_file_interval);
    v("udp_proxy_addr", udp_proxy_addr); v("udp_proxy_port", udp_proxy_port); v("tcp_proxy_addr", tcp_proxy_addr);
    v("tcp_proxy_port", tcp_proxy_port);
  }
};

// Login request of 84 bytes: 2+1+8+4+2+4+1+4+2+2+32+16+4+2.
struct TUserLoginV2 {
  static constexpr std::size_t kSize = 84;
  static constexpr const char* kName = "TUserLoginV2";
  std::uint16_t cmd = to_u16(Command::ClientRequestLoginV2);
  std::uint8_t node_type = 0;
  std::uint64_t user_id = 0;
  Ipv4Number local_ip;
  std::uint16_t local_port = 0;
  std::uint32_t cdn_node = 0;
  std::uint8_t nat_type = 0;
  std::uint32_t client_version = kClientVersion;
  std::uint16_t sub_net_id = 0;
  std::uint16_t max_up_speed = 0;
  std::array<std::uint8_t, 32> product = process_name_field();
  std::array<std::uint8_t, 16> pcid{};
  std::uint32_t tcp_ip = 0;
  std::uint16_t tcp_port = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("node_type", node_type); v("user_id", user_id); v("local_ip", local_ip);
    v("local_port", local_port); v("cdn_node", cdn_node); v("nat_type", nat_type);
    v("client_version", client_version); v("sub_net_id", sub_net_id); v("max_up_speed", max_up_speed);
    v("product", product); v("pcid", pcid); v("tcp_ip", tcp_ip); v("tcp_port", tcp_port);
  }
};

// ServerResponseLogin (4) and ServerResponseLoginV2 (77) share this layout.
struct ServerResponseLogin {
  // Both login replies decode with this 15-byte layout; the cmd default is only a default, since
  // decoding overwrites it with whichever of the two codes arrived.
  static constexpr std::size_t kSize = 15;
  static constexpr const char* kName = "ServerResponseLogin";
  std::uint16_t cmd = to_u16(Command::ServerResponseLoginV2);
  std::uint8_t unread1 = 0;
  // The node's address and port as reported in the reply; LoginWaitState stores them in
  // LocalUserInfo as peer_addr and peer_port_udp.
  Ipv4Octets peer_addr;
  std::uint16_t peer_port = 0;
  std::uint8_t isp = 0;
  std::uint8_t prov = 0;
  std::uint16_t unread2 = 0;
  std::uint16_t sub_net_id = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("unread1", unread1); v("peer_addr", peer_addr); v("peer_port", peer_port); v("isp", isp);
    v("prov", prov); v("unread2", unread2); v("sub_net_id", sub_net_id);
  }
};

// One shared file, 16+1+8 = 25 bytes; announcement_task fills only file_hash and file_size, so
// percent stays at 100.
struct ShareEntry {
  static constexpr std::size_t kSize = 25;
  static constexpr const char* kName = "ShareEntry";
  FileHash file_hash{};
  std::uint8_t percent = 100;
  std::uint64_t file_size = 0;
  template <class V> void visit(V& v) { v("file_hash", file_hash); v("percent", percent); v("file_size", file_size); }
};

// ClientRequestUpdateFileToSpV3 (102): this fixed part, then `count` ShareEntry.
struct UpdateFileToSpV3Head {
  static constexpr std::size_t kSize = 17;
  static constexpr const char* kName = "ClientRequestUpdateFileToSpV3";
  // Most entries per announcement: plan_announcements cuts batches at 39, so the largest message
  // is 17 + 39×25 = 992 bytes.
  static constexpr std::size_t kMaxEntries = 39;
  std::uint16_t cmd = to_u16(Command::ClientRequestUpdateFileToSpV3);
  std::uint8_t node_type = 0;
  std::uint64_t user_id = 0;
  // Taken from plan_announcements, one value per batch; the reply carries a serial that LoginState
  // only logs.
  std::uint32_t serial = 0;
  std::uint16_t count = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("node_type", node_type); v("user_id", user_id); v("serial", serial); v("count", count);
  }
};

// ServerResponseUpdateFileToSpV2 (29) and ServerResponseUpdateFileToSpV3 (103).
struct ServerResponseUpdateFileToSp {
  // Reply to a share announcement, 2+1+4 = 7 bytes for both the V2 and the V3 code; result 1 makes
  // LoginState mark all upload tasks announced, any other value is only logged.
  static constexpr std::size_t kSize = 7;
  static constexpr const char* kName = "ServerResponseUpdateFileToSp";
  std::uint16_t cmd = to_u16(Command::ServerResponseUpdateFileToSpV3);
  std::uint8_t result = 0;
  std::uint32_t serial = 0;
  template <class V> void visit(V& v) { v("cmd", cmd); v("result", result); v("serial", serial); }
};

// Peer search request keyed by file_hash, 2+8+32+4+4+4+1+1+16+1+4+4+16 = 97 bytes.
struct TSeaFileInfoV3 {
  static constexpr std::size_t kSize = 97;
  static constexpr const char* kName = "TSeaFileInfoV3";
  std::uint16_t cmd = to_u16(Command::ClientRequestSeaFileP2PV4);
  std::uint64_t user_id = 0;
  std::array<std::uint8_t, 32> process_name = process_name_field();
  std::uint32_t major_ver = kClientVersion;
  std::uint32_t build_ver = 0;
  std::uint32_t cdn_node = 0;
  std::uint8_t nat_type = 0;
  std::uint8_t node_type = 0;
  FileHash file_hash{};
  std::uint8_t search_count = 0;
  std::uint32_t search_interval = 0;
  std::uint32_t flag = 0;
  std::array<std::uint8_t, 16> reserved{};
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("user_id", user_id); v("process_name", process_name); v("major_ver", major_ver);
    v("build_ver", build_ver); v("cdn_node", cdn_node); v("nat_type", nat_type); v("node_type", node_type);
    v("file_hash", file_hash); v("search_count", search_count); v("search_interval", search_interval);
    v("flag", flag); v("reserved", reserved);
  }
};

// One node in a peer-search reply.
struct PeerRecord {
  // 54 bytes each, laid out back to back after the 28-byte SeaFileP2PV4Head, so peer i starts at
  // 28 + 54×i in the record; a count of 3 needs at least 28 + 162 = 190 bytes.
  static constexpr std::size_t kSize = 54;
  static constexpr const char* kName = "PeerRecord";
  // Signed here, while every other user_id field in these records is unsigned.
  std::int64_t user_id = 0;
  Ipv4Octets peer_ip;
  std::uint16_t peer_udp_port = 0;
  std::uint16_t copied1 = 0;
  // Number form, unlike peer_ip and sp_ip: the peer log in LoginState prints it through
  // from_number and the octet fields through dotted.
  Ipv4Number local_ip;
  std::uint16_t copied2 = 0;
  std::uint16_t copied3 = 0;
  Ipv4Octets sp_ip;
  std::uint16_t copied4 = 0;
  std::uint32_t copied5 = 0;
  std::uint16_t copied6 = 0;
  std::uint8_t isp = 0;
  std::uint8_t prov = 0;
  std::uint16_t unread1 = 0;
  std::uint8_t net_type = 0;
  std::uint8_t unread2 = 0;
  std::uint8_t node_type = 0;
  std::uint8_t progress = 0;
  std::uint8_t capability = 0;
  std::array<std::uint8_t, 9> unread3{};
  template <class V> void visit(V& v) {
    v("user_id", user_id); v("peer_ip", peer_ip); v("peer_udp_port", peer_udp_port); v("copied1", copied1);
    v("local_ip", local_ip); v("copied2", copied2); v("copied3", copied3); v("sp_ip", sp_ip);
    v("copied4", copied4); v("copied5", copied5); v("copied6", copied6); v("isp", isp); v("prov", prov);
    v("unread1", unread1); v("net_type", net_type); v("unread2", unread2); v("node_type", node_type);
    v("progress", progress); v("capability", capability); v("unread3", unread3);
  }
};

// ServerResponseSeaFileP2PV4 (75): this fixed part, then `count` PeerRecord.
struct SeaFileP2PV4Head {
  // The fixed part, 2+16+4+4+2 = 28 bytes; downloading and total_sources are only logged by
  // LoginState, and count is the number of PeerRecord that follow.
  static constexpr std::size_t kSize = 28;
  static constexpr const char* kName = "ServerResponseSeaFileP2PV4";
  std::uint16_t cmd = to_u16(Command::ServerResponseSeaFileP2PV4);
  FileHash file_hash{};
  std::uint32_t downloading = 0;
  std::uint32_t total_sources = 0;
  std::uint16_t count = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("file_hash", file_hash); v("downloading", downloading); v("total_sources", total_sources);
    v("count", count);
  }
};

// One peer to call, 8+4+2 = 14 bytes.
struct TCallUser {
  static constexpr std::size_t kSize = 14;
  static constexpr const char* kName = "TCallUser";
  std::uint64_t user_id = 0;
  Ipv4Octets addr;
  std::uint16_t port = 0;
  template <class V> void visit(V& v) { v("user_id", user_id); v("addr", addr); v("port", port); }
};

// ClientRequestTransferCallMe (8): this fixed part, then TCallUser records (count from length).
struct TransferCallMeHead {
  // No count field: the number of TCallUser follows from the length, so a record of 47 + 2×14 = 75
  // bytes holds two users.
  static constexpr std::size_t kSize = 47;
  static constexpr const char* kName = "ClientRequestTransferCallMe";
  std::uint16_t cmd = to_u16(Command::ClientRequestTransferCallMe);
  std::uint64_t user_id = 0;
  Ipv4Octets peer_addr;
  std::uint16_t peer_port = 0;
  std::uint8_t nat_type = 0;
  std::uint8_t isp = 0;
  std::uint8_t prov = 0;
  std::uint16_t reserved1 = 0;
  std::uint8_t reserved2 = 0;
  FileHash file_hash{};
  std::uint64_t file_size = 0;
  std::uint8_t reserved3 = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("user_id", user_id); v("peer_addr", peer_addr); v("peer_port", peer_port);
    v("nat_type", nat_type); v("isp", isp); v("prov", prov); v("reserved1", reserved1); v("reserved2", reserved2);
    v("file_hash", file_hash); v("file_size", file_size); v("reserved3", reserved3);
  }
};

// Relay request, 2+8+4+2+7+16+8+1 = 48 bytes; LoginState takes it only from the relay endpoint and
// passes the raw record to the upload task of file_hash.
struct ServerRequestCallMeV2 {
  static constexpr std::size_t kSize = 48;
  static constexpr const char* kName = "ServerRequestCallMeV2";
  std::uint16_t cmd = to_u16(Command::ServerRequestCallMeV2);
  std::uint64_t unread1 = 0;
  Ipv4Octets requester_addr;
  std::uint16_t requester_port = 0;
  std::array<std::uint8_t, 7> unread2{};
  FileHash file_hash{};
  std::uint64_t unread3 = 0;
  std::uint8_t echo = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("unread1", unread1); v("requester_addr", requester_addr); v("requester_port", requester_port);
    v("unread2", unread2); v("file_hash", file_hash); v("unread3", unread3); v("echo", echo);
  }
};

// Checksum request from a peer, 2+16+8+8+1 = 35 bytes; LoginState accepts it from any sender and
// hands the raw record to the upload task of file_hash.
struct Client2ClientReqCheckSumId {
  static constexpr std::size_t kSize = 35;
  static constexpr const char* kName = "Client2ClientReqCheckSumId";
  std::uint16_t cmd = to_u16(Command::Client2ClientReqCheckSumId);
  FileHash file_hash{};
  std::uint64_t file_size = 0;
  std::uint64_t user_id = 0;
  std::uint8_t echo = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("file_hash", file_hash); v("file_size", file_size); v("user_id", user_id); v("echo", echo);
  }
};

// Answer to a checksum request, one byte longer than the request because of refused; LoginState
// hands it to the download task of file_hash.
struct Client2ClientRspSetSumId {
  static constexpr std::size_t kSize = 36;
  static constexpr const char* kName = "Client2ClientRspSetSumId";
  std::uint16_t cmd = to_u16(Command::Client2ClientRspSetSumId);
  FileHash file_hash{};
  std::uint64_t file_size = 0;
  std::uint64_t user_id = 0;
  std::uint8_t echo = 0;
  std::uint8_t refused = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("file_hash", file_hash); v("file_size", file_size); v("user_id", user_id); v("echo", echo);
    v("refused", refused);
  }
};

// Client2ClientReqGetFileData (16): this fixed part, then `count` u32 block indexes.
struct GetFileDataHead {
  // Fixed part of a block request, 29 bytes, followed by count four-byte block indexes, at most
  // kMaxBlocks, so at most 29 + 16×4 = 93 bytes. LoginState needs only the first 29 to find the
  // upload task by the hash at offset 2.
  static constexpr std::size_t kSize = 29;
  static constexpr const char* kName = "Client2ClientReqGetFileData";
  static constexpr std::size_t kMaxBlocks = 16;
  std::uint16_t cmd = to_u16(Command::Client2ClientReqGetFileData);
  FileHash file_hash{};
  std::uint64_t user_id = 0;
  std::uint8_t nat_type = 0;
  std::uint8_t reserved = 0;
  std::uint8_t count = 0;
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("file_hash", file_hash); v("user_id", user_id); v("nat_type", nat_type);
    v("reserved", reserved); v("count", count);
  }
};

// The record of Client2ClientReqSendVer (48) and Client2ClientRspSendVer (49).
struct P2PSwapVersion {
  // One 106-byte layout for both directions of the version exchange; the cmd default is the
  // request code, so an answer built from it needs its cmd set to Client2ClientRspSendVer.
  static constexpr std::size_t kSize = 106;
  static constexpr const char* kName = "P2PSwapVersion";
  std::uint16_t cmd = to_u16(Command::Client2ClientReqSendVer);
  FileHash file_hash{};
  std::uint64_t user_id = 0;
  std::uint32_t major_ver = kClientVersion;
  std::uint32_t build_ver = kBuildVersion;
  std::uint32_t flags = 0x11;
  std::uint32_t reserved1 = 0;
  std::array<std::uint8_t, 32> process_name = process_name_field();
  Ipv4Octets echo_addr;
  std::uint16_t echo_port = 0;
  std::uint8_t isp = 0;
  std::uint8_t prov = 0;
  std::array<std::uint8_t, 24> reserved2{};
  template <class V> void visit(V& v) {
    v("cmd", cmd); v("file_hash", file_hash); v("user_id", user_id); v("major_ver", major_ver);
    v("build_ver", build_ver); v("flags", flags); v("reserved1", reserved1); v("process_name", process_name);
    v("echo_addr", echo_addr); v("echo_port", echo_port); v("isp", isp); v("prov", prov);
    v("reserved2", reserved2);
  }
};

// Decodes a received fixed-size record. A length other than the record's size prints one
// line on stdout; a zero command field is no record, silently.
template <class R>
std::optional<R> from_bytes_to_struct(ByteSpan bytes);

// Called by from_bytes_to_struct with the record name and both lengths just before it gives up.
void report_length_mismatch(std::string_view record, std::size_t got, std::size_t want);

template <class R>
std::optional<R> from_bytes_to_struct(ByteSpan bytes) {
  // The size must match exactly: a 13-byte ServerResponseRegister (kSize 12) is rejected, so
  // records with a tail must go through their parse_ functions instead.
  if (bytes.size() != R::kSize) {
    report_length_mismatch(R::kName, bytes.size(), R::kSize);
    return std::nullopt;
  }
  auto rec = decode_fields<R>(bytes);
  // Only records with a cmd member get this check; ShareEntry, PeerRecord and TCallUser skip it.
  // Zero is the one rejected code, any other passes, so callers pick the record type from the
  // command themselves.
  if constexpr (requires { rec->cmd; }) {
    if (rec && rec->cmd == 0) return std::nullopt;
  }
  return rec;
}

// Variable-length records: the fixed part followed by the entries.
Bytes build_update_file(const UpdateFileToSpV3Head& head, const std::vector<ShareEntry>& entries);
Bytes build_transfer_callme(const TransferCallMeHead& head, const std::vector<TCallUser>& users);
Bytes build_get_file_data(const GetFileDataHead& head, const std::vector<std::uint32_t>& blocks);
Bytes build_sea_file_reply(const SeaFileP2PV4Head& head, const std::vector<PeerRecord>& peers);

// Peers decoded from the tail of a ServerResponseSeaFileP2PV4; LoginState moves this vector into
// the download task.
struct SeaFileReply {
  SeaFileP2PV4Head head;
  std::vector<PeerRecord> peers;
};
// Nothing when the record is shorter than its fixed part or its count promises more
// peers than it holds.
std::optional<SeaFileReply> parse_sea_file_reply(ByteSpan record);
struct UpdateFileRequest {
  UpdateFileToSpV3Head head;
  std::vector<ShareEntry> entries;
};
// The same rule as parse_sea_file_reply applies: the head is decoded first and count decides how
// many 25-byte ShareEntry are read after it.
std::optional<UpdateFileRequest> parse_update_file(ByteSpan record);
struct TransferCallMeRequest {
  TransferCallMeHead head;
  std::vector<TCallUser> users;
};
std::optional<TransferCallMeRequest> parse_transfer_callme(ByteSpan record);
struct GetFileDataRequest {
  GetFileDataHead head;
  std::vector<std::uint32_t> blocks;
};
std::optional<GetFileDataRequest> parse_get_file_data(ByteSpan record);

// The command code at the start of a record; nothing when it is not a command.
std::optional<Command> record_command(ByteSpan record);

}  // namespace fluxa::net
