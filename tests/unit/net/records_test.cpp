/*
 * Tests the record layer. It covers how 16-bit codes map to Command and the encoded size of each
 * record. It also covers byte layout, the two IPv4 forms and decoding with from_bytes_to_struct.
 * The variable-length builders and parsers and the debug text are checked too. Sizes and golden
 * bytes pin the wire format, so any change in a field's width, order or default breaks a test
 * here.
 */
#include <gtest/gtest.h>

#include "net/records.hpp"

namespace fluxa::net {
namespace {

using boost::asio::ip::make_address_v4;

TEST(Commands, TableGapsAndBounds) {
  // Zero, codes in gaps inside the table, 151 just past the highest valid code 150, and 65535 all
  // give no command.
  for (std::uint16_t code : {0, 12, 13, 26, 27, 30, 151, 65535}) EXPECT_FALSE(command_from_u16(code)) << code;
  EXPECT_EQ(command_from_u16(150), Command::S2CRspUrl2Hash);
  EXPECT_EQ(command_name(*command_from_u16(77)), "ServerResponseLoginV2");
  int valid = 0;
  // The counter is 32-bit so that code <= 65535 can end the loop. Of the 65536 codes, exactly 78
  // map to a command.
  for (std::uint32_t code = 0; code <= 65535; ++code) valid += command_from_u16(static_cast<std::uint16_t>(code)) ? 1 : 0;
  EXPECT_EQ(valid, 78);
}

TEST(Records, SizesOfEveryRecord) {
  EXPECT_EQ(encode(TCMDHeader{}).size(), 20u);
  EXPECT_EQ(encode(TUDPDataHeaderResp{}).size(), 36u);
  EXPECT_EQ(encode(ClientRequestRegister{}).size(), 23u);
  EXPECT_EQ(encode(ServerResponseRegister{}).size(), 12u);
  EXPECT_EQ(encode(ClientRequestDownServerAddrV3{}).size(), 13u);
  EXPECT_EQ(encode(ServerResponseDownServerAddrV3{}).size(), 31u);
  EXPECT_EQ(encode(TUserLoginV2{}).size(), 84u);
  EXPECT_EQ(encode(ServerResponseLogin{}).size(), 15u);
  EXPECT_EQ(encode(ServerResponseUpdateFileToSp{}).size(), 7u);
  EXPECT_EQ(encode(TSeaFileInfoV3{}).size(), 97u);
  EXPECT_EQ(encode(PeerRecord{}).size(), 54u);
  EXPECT_EQ(encode(ServerRequestCallMeV2{}).size(), 48u);
  EXPECT_EQ(encode(Client2ClientReqCheckSumId{}).size(), 35u);
  EXPECT_EQ(encode(Client2ClientRspSetSumId{}).size(), 36u);
  EXPECT_EQ(encode(P2PSwapVersion{}).size(), 106u);

  // The builders size their output from the number of entries. 39 share entries, the largest batch
  // send_cmd_upload_file accepts, gives 992 bytes.
  EXPECT_EQ(build_update_file({}, std::vector<ShareEntry>(39)).size(), 992u);
  EXPECT_EQ(build_transfer_callme({}, std::vector<TCallUser>(16)).size(), 271u);
  EXPECT_EQ(build_get_file_data({}, std::vector<std::uint32_t>(16)).size(), 93u);
}

TEST(Records, AddressForms) {
  auto a = make_address_v4("1.2.3.4");
  TCallUser u;
  u.addr = to_octets(a);
  Bytes b = encode(u);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 12), (Bytes{1, 2, 3, 4}));
  TUserLoginV2 login;
  login.local_ip = to_number(a);
  Bytes l = encode(login);
  // to_number gives a number that is encoded little-endian, so the same address appears reversed
  // at offset 11 of the login record.
  EXPECT_EQ(Bytes(l.begin() + 11, l.begin() + 15), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(from_number(to_number(a)), a);
  // Both forms convert back to the same address and dotted text.
  EXPECT_EQ(dotted(to_octets(a)), "1.2.3.4");
}

TEST(Records, GoldenBytes) {
  ClientRequestDownServerAddrV3 q;
  // A default-built record must encode to exactly these bytes, so changes in defaults or field
  // order show here.
  EXPECT_EQ(encode(q), (Bytes{72, 0, 0, 0x28, 0, 0x08, 0x02, 0, 0, 0, 0, 0, 0}));

  P2PSwapVersion v;
  v.cmd = 49;
  v.echo_addr = to_octets(make_address_v4("10.0.0.7"));
  v.echo_port = 0x1234;
  Bytes vb = encode(v);
  // cmd is the first byte of the record.
  EXPECT_EQ(vb[0], 49);
  EXPECT_EQ(Bytes(vb.begin() + 26, vb.begin() + 38), (Bytes{0x28, 0, 0x08, 0x02, 0, 0, 1, 0, 0x11, 0, 0, 0}));
  // The fixed-length name field holds the text followed by a zero at byte 56.
  EXPECT_EQ(std::string(vb.begin() + 42, vb.begin() + 56), "quorvelaPlayer");
  EXPECT_EQ(vb[56], 0);
  // The echo address is stored as octets, then the port little-endian: 0x1234 gives 0x34, 0x12.
  EXPECT_EQ(Bytes(vb.begin() + 74, vb.begin() + 80), (Bytes{10, 0, 0, 7, 0x34, 0x12}));

  TUDPDataHeaderResp h;
  h.block_index = 0x01020304;
  h.data_length = 1024;
  Bytes hb = encode(h);
  EXPECT_EQ(hb[0], 2);
  EXPECT_EQ(hb[29], 1);
  // block_index 0x01020304 is stored little-endian at 30..33, and data_length 1024 = 0x0400 as 0,
  // 4 at 34..35.
  EXPECT_EQ(Bytes(hb.begin() + 30, hb.end()), (Bytes{4, 3, 2, 1, 0, 4}));
}

TEST(Records, FromBytesToStruct) {
  ServerResponseRegister r;
  r.user_id = 0x1122334455667788ull;
  Bytes good = encode(r);
  // from_bytes_to_struct returns an empty result on failure and the decoded record on success.
  auto back = from_bytes_to_struct<ServerResponseRegister>(good);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, r.user_id);

  testing::internal::CaptureStdout();
  Bytes longer = good;
  longer.push_back(0);
  // One extra byte is a size mismatch, which fails and prints a message starting with this prefix
  // to stdout.
  EXPECT_FALSE(from_bytes_to_struct<ServerResponseRegister>(longer));
  EXPECT_TRUE(testing::internal::GetCapturedStdout().starts_with("from_bytes_to_struct failed: "));

  testing::internal::CaptureStdout();
  Bytes zero_cmd = good;
  zero_cmd[0] = zero_cmd[1] = 0;
  // A zero command code also fails, but prints nothing.
  EXPECT_FALSE(from_bytes_to_struct<ServerResponseRegister>(zero_cmd));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // silently

  TUDPDataHeaderResp data;
  data.protocol = 0;  // no command field, no zero rule
  // Records without a command field accept a zero first byte.
  EXPECT_TRUE(from_bytes_to_struct<TUDPDataHeaderResp>(encode(data)));
}

TEST(Records, VariableLengthRoundTrips) {
  std::vector<PeerRecord> peers(3);
  peers[1].user_id = 42;
  peers[1].capability = kCapabilityUdpV1;
  Bytes reply = build_sea_file_reply({}, peers);
  auto parsed = parse_sea_file_reply(reply);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->head.count, 3);
  EXPECT_EQ(parsed->peers[1].user_id, 42);
  // With one byte gone, the reply no longer holds the three peers its count names, so parsing
  // fails.
  reply.pop_back();
  EXPECT_FALSE(parse_sea_file_reply(reply));

  std::vector<TCallUser> users(2);
  users[1].port = 9;
  auto callme = parse_transfer_callme(build_transfer_callme({}, users));
  ASSERT_TRUE(callme);
  ASSERT_EQ(callme->users.size(), 2u);
  EXPECT_EQ(callme->users[1].port, 9);
  // 50 zero bytes are not accepted as a call-me record.
  EXPECT_FALSE(parse_transfer_callme(Bytes(50, 0)));

  auto req = parse_get_file_data(build_get_file_data({}, {5, 6, 7}));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->blocks, (std::vector<std::uint32_t>{5, 6, 7}));

  auto share = parse_update_file(build_update_file({}, std::vector<ShareEntry>(2)));
  ASSERT_TRUE(share);
  EXPECT_EQ(share->entries.size(), 2u);
}

TEST(Records, DebugForm) {
  TUserLoginV2 login;
  login.user_id = 7;
  login.local_ip = to_number(make_address_v4("192.168.1.2"));
  auto s = debug_form(login);
  // The debug form lists fields in order as name: value. local_ip is shown as dotted text, and cmd
  // keeps its default of 76.
  EXPECT_TRUE(s.starts_with("TUserLoginV2 { cmd: 76, node_type: 0, user_id: 7, local_ip: 192.168.1.2,")) << s;
  EXPECT_TRUE(s.ends_with(" }"));
}

}  // namespace
}  // namespace fluxa::net
