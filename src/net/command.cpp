/*
 * Converts between the wire's 16-bit command codes and the Command enumeration. command_from_u16
 * is the gate for incoming codes: it admits only an explicit list of values, so any Command it
 * produces comes from that list. command_name gives each named enumerator its own spelling for
 * logs, with "Unknown" for anything else.
 */
#include "net/command.hpp"

namespace fluxa::net {

// Returns nullopt for every code not listed in the switch, including 0 and the gaps inside the
// list.
std::optional<Command> command_from_u16(std::uint16_t code) {
  switch (code) {
    // The cases fall through to one cast; to accept a new code, add its case here as well as
    // naming it in command_name.
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    // Codes 12 and 13 are not listed, so they reach default and yield nullopt, like every other
    // gap below.
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 28:
    case 29:
    case 31:
    case 32:
    case 35:
    case 36:
    case 37:
    case 38:
    case 39:
    case 46:
    case 47:
    case 48:
    case 49:
    case 50:
    case 52:
    case 53:
    case 56:
    case 57:
    case 61:
    case 62:
    case 63:
    case 64:
    case 65:
    case 66:
    case 67:
    case 68:
    case 69:
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
    case 75:
    case 76:
    case 77:
    case 78:
    case 79:
    case 80:
    case 81:
    case 82:
    case 83:
    case 96:
    case 97:
    case 102:
    case 103:
    case 106:
    case 107:
    case 108:
    case 109:
    case 130:
    case 131:
    case 132:
    case 133:
    case 134:
    case 150:
      // The cast is reached only for the listed codes, so a Command produced here never carries an
      // arbitrary 16-bit value.
      return static_cast<Command>(code);
    default:
      // An unknown code is not an error here; the caller decides what to do with an empty result.
      return std::nullopt;
  }
}

// Each string is the enumerator's own name, returned as a view of a string literal, so the result
// stays valid for the life of the program.
std::string_view command_name(Command c) {
  // There is no default case; every value the switch does not list leaves it and reaches the
  // "Unknown" return below.
  switch (c) {
    case Command::ClientRequestRegister: return "ClientRequestRegister";
    case Command::ServerResponseRegister: return "ServerResponseRegister";
    case Command::ClientRequestLogin: return "ClientRequestLogin";
    case Command::ServerResponseLogin: return "ServerResponseLogin";
    case Command::ClientRequestLogout: return "ClientRequestLogout";
    case Command::ClientRequestKeepLive: return "ClientRequestKeepLive";
    case Command::ServerResponseKeepLive: return "ServerResponseKeepLive";
    case Command::ClientRequestTransferCallMe: return "ClientRequestTransferCallMe";
    case Command::ServerRequestCallMe: return "ServerRequestCallMe";
    case Command::ClientRequestDownServerAddr: return "ClientRequestDownServerAddr";
    case Command::ServerResponseDownServerAddr: return "ServerResponseDownServerAddr";
    case Command::Client2ClientReqCheckSumId: return "Client2ClientReqCheckSumId";
    case Command::Client2ClientRspSetSumId: return "Client2ClientRspSetSumId";
    case Command::Client2ClientReqGetFileData: return "Client2ClientReqGetFileData";
    case Command::Client2ClientRspGetFileData: return "Client2ClientRspGetFileData";
    case Command::ClientRequestCheckSpAlive: return "ClientRequestCheckSpAlive";
    case Command::ServerResponseCheckSpAlive: return "ServerResponseCheckSpAlive";
    case Command::Client2ClientReqBroadcast: return "Client2ClientReqBroadcast";
    case Command::Client2ClientRspBroadcast: return "Client2ClientRspBroadcast";
    case Command::ClientRequestQueryLastActive: return "ClientRequestQueryLastActive";
    case Command::ServerResponseQueryLastActive: return "ServerResponseQueryLastActive";
    case Command::ClientRequestGetUserHashCount: return "ClientRequestGetUserHashCount";
    case Command::ServerResponseGetUserHashCount: return "ServerResponseGetUserHashCount";
    case Command::ClientRequestUpdateFileToSpV2: return "ClientRequestUpdateFileToSpV2";
    case Command::ServerResponseUpdateFileToSpV2: return "ServerResponseUpdateFileToSpV2";
    case Command::ClientRequestSeaFileP2P: return "ClientRequestSeaFileP2P";
    case Command::ServerResponseSeaFileP2P: return "ServerResponseSeaFileP2P";
    case Command::Client2ClientNotifyDelay: return "Client2ClientNotifyDelay";
    case Command::Client2ClientNotifyChoke: return "Client2ClientNotifyChoke";
    case Command::Client2ClientNotifyForbidden: return "Client2ClientNotifyForbidden";
    case Command::ClientRequestSeaFileP2PV3: return "ClientRequestSeaFileP2PV3";
    case Command::ServerResponseSeaFileP2PV3: return "ServerResponseSeaFileP2PV3";
    case Command::ClientRequestSeaFileP2PV2: return "ClientRequestSeaFileP2PV2";
    case Command::ServerResponseSeaFileP2PV2: return "ServerResponseSeaFileP2PV2";
    case Command::Client2ClientReqSendVer: return "Client2ClientReqSendVer";
    case Command::Client2ClientRspSendVer: return "Client2ClientRspSendVer";
    case Command::ServerRequestCallMeV2: return "ServerRequestCallMeV2";
    case Command::Client2ClientReqFinishRange: return "Client2ClientReqFinishRange";
    case Command::Client2ClientRspFinishRange: return "Client2ClientRspFinishRange";
    case Command::Client2ClientReqVerify: return "Client2ClientReqVerify";
    case Command::Client2ClientRspVerify: return "Client2ClientRspVerify";
    case Command::Client2ServerNatClientCheckNat: return "Client2ServerNatClientCheckNat";
    case Command::S2SNatServerToCheck: return "S2SNatServerToCheck";
    case Command::Server2ClientNatCheckToClientFullCone: return "Server2ClientNatCheckToClientFullCone";
    case Command::Client2ServerNatCheckToClientFullConeReply: return "Client2ServerNatCheckToClientFullConeReply";
    case Command::S2SNatCheckToServerTransCallMe: return "S2SNatCheckToServerTransCallMe";
    case Command::Server2ClientNatCheckCallMe: return "Server2ClientNatCheckCallMe";
    case Command::Client2ServerNatCheckCallMeReply: return "Client2ServerNatCheckCallMeReply";
    case Command::Server2ClientNatCheckRestricted: return "Server2ClientNatCheckRestricted";
    case Command::Client2ServerNatCheckRestrictedReply: return "Client2ServerNatCheckRestrictedReply";
    case Command::S2SNatResultNotifyServer: return "S2SNatResultNotifyServer";
    case Command::Server2ClientNatResultNotifyClient: return "Server2ClientNatResultNotifyClient";
    case Command::ClientRequestDownServerAddrV3: return "ClientRequestDownServerAddrV3";
    case Command::ServerResponseDownServerAddrV3: return "ServerResponseDownServerAddrV3";
    case Command::ClientRequestSeaFileP2PV4: return "ClientRequestSeaFileP2PV4";
    case Command::ServerResponseSeaFileP2PV4: return "ServerResponseSeaFileP2PV4";
    case Command::ClientRequestLoginV2: return "ClientRequestLoginV2";
    case Command::ServerResponseLoginV2: return "ServerResponseLoginV2";
    case Command::ClientRequestSeaFileP2PV5: return "ClientRequestSeaFileP2PV5";
    case Command::ServerResponseSeaFileP2PV5: return "ServerResponseSeaFileP2PV5";
    case Command::ClientRequestKeepLiveV2: return "ClientRequestKeepLiveV2";
    case Command::ServerResponseKeepLiveV2: return "ServerResponseKeepLiveV2";
    case Command::Client2ServerUdpReqTransfer: return "Client2ServerUdpReqTransfer";
    case Command::Server2ClientUdpReqTransfer: return "Server2ClientUdpReqTransfer";
    case Command::ClientRequestServerLookupShareList: return "ClientRequestServerLookupShareList";
    case Command::ServerResponseServerLookupShareList: return "ServerResponseServerLookupShareList";
    case Command::ClientRequestUpdateFileToSpV3: return "ClientRequestUpdateFileToSpV3";
    case Command::ServerResponseUpdateFileToSpV3: return "ServerResponseUpdateFileToSpV3";
    case Command::ClientRequestSeaConfig: return "ClientRequestSeaConfig";
    case Command::ServerResponseSeaConfig: return "ServerResponseSeaConfig";
    case Command::Client2ClientReqBroadcastSeaFile: return "Client2ClientReqBroadcastSeaFile";
    case Command::Client2ClientRspBroadcastSeaFile: return "Client2ClientRspBroadcastSeaFile";
    case Command::Server2ClientNatClientCheckNatReply: return "Server2ClientNatClientCheckNatReply";
    case Command::C2SReqPeerList: return "C2SReqPeerList";
    case Command::S2CRspPeerList: return "S2CRspPeerList";
    case Command::C2SReqFileList: return "C2SReqFileList";
    case Command::S2CRspFileList: return "S2CRspFileList";
    case Command::S2CRspUrl2Hash: return "S2CRspUrl2Hash";
  }
  // Reached by any Command value that no case names, such as one built by a cast from an unlisted
  // number.
  return "Unknown";
}

}  // namespace fluxa::net
