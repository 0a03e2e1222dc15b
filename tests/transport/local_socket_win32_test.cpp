// Windows-only behaviour of the pipe client: message read mode on a
// byte-type pipe, and the check of the pipe object's owner.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <vector>

#include "transport_fixture.h"

using qern_test::PeerOptions;
using qern_test::ScriptedPeer;

TEST_F(TransportTest, ByteTypePipeIsRefusedAtMessageMode) {
  PeerOptions options;
  options.bByteType = true;
  ScriptedPeer bytePeer(m_strName, options);
  // The open itself succeeds and only the switch to message read mode fails, which is why the
  // server has a connection to accept below.
  EXPECT_FALSE(m_socket.ConnectServer(m_strName.c_str()));
  EXPECT_FALSE(m_socket.IsConnected());
  EXPECT_EQ(m_log.Count("ConnectServer failed, SetNamedPipeHandleState failed"),
            1);
  auto byteClient = bytePeer.Accept(5000);
  ASSERT_TRUE(byteClient);
  // Lost, not closed: the handle is still open and writes go through it.
  EXPECT_EQ(m_socket.SendData("AT", 2), 2);
  EXPECT_EQ(byteClient->Receive().value_or(""), "AT");

  // The next ConnectServer closes that handle first.
  bytePeer.StopListening();
  // The second server has a name of its own, so the new connection cannot land on the byte-type
  // pipe.
  std::string other = qern_test::UniquePipeName("other");
  ScriptedPeer messagePeer(other);
  EXPECT_TRUE(m_socket.ConnectServer(other.c_str()));
  EXPECT_TRUE(byteClient->WaitClosed());
  EXPECT_TRUE(messagePeer.Accept(5000) != nullptr);
}

TEST_F(TransportTest, PipeOwnedBySomeoneElseIsRefused) {
  PeerOptions options;
  options.strOwnerSid = "S-1-1-0";  // Everyone: not a user, not trusted
  ScriptedPeer peer(m_strName, options);
  EXPECT_FALSE(m_socket.ConnectServer(m_strName.c_str()));
  EXPECT_FALSE(m_socket.IsConnected());
  // A refusal because of the owner leaves two lines: the general open failure and the reason with
  // the SID that was found.
  EXPECT_EQ(m_log.Count(kOpenFailed), 1);
  EXPECT_EQ(m_log.Count("ConnectServer refused server: owner S-1-1-0 is "
                        "neither ours, LocalSystem nor Administrators"),
            1);
  // No handle is kept after this refusal, unlike the message-mode one, where a write still reaches
  // the server.
  EXPECT_EQ(m_socket.SendData("x", 1), -1);
}

TEST_F(TransportTest, PipeOwnedByAdministratorsIsAccepted) {
  PeerOptions options;
  // This is the well-known SID of the built-in Administrators group; it is accepted without being
  // the user's own.
  options.strOwnerSid = "S-1-5-32-544";
  ScriptedPeer peer(m_strName, options);
  EXPECT_TRUE(m_socket.ConnectServer(m_strName.c_str()));
  EXPECT_TRUE(peer.Accept(5000) != nullptr);
}

namespace {

std::string CurrentUserSidText() {
  HANDLE hToken = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken);
  DWORD size = 0;
  // The first call has no buffer and only reports the size needed: a SID varies in length, so
  // sizeof(TOKEN_USER) would be too small.
  GetTokenInformation(hToken, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> info(size);
  GetTokenInformation(hToken, TokenUser, info.data(), size, &size);
  CloseHandle(hToken);
  LPSTR text = nullptr;
  // Sid points into info, so the vector must outlive this call. The token handle may be closed
  // earlier, as info is a copy.
  ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid,
                         &text);
  // The text is copied before LocalFree releases the buffer that the conversion allocated.
  std::string result = text;
  LocalFree(text);
  return result;
}

}  // namespace

TEST_F(TransportTest, PipeOwnedByOurUserIsAccepted) {
  PeerOptions options;
  options.strOwnerSid = CurrentUserSidText();
  ScriptedPeer peer(m_strName, options);
  EXPECT_TRUE(m_socket.ConnectServer(m_strName.c_str()));
  EXPECT_TRUE(peer.Accept(5000) != nullptr);
  // A pipe without a readable owner gets this line instead of a comparison. Its absence shows that
  // the owner was really compared.
  EXPECT_EQ(m_log.Count("ConnectServer server pipe has no owner, not checked"),
            0);
}
