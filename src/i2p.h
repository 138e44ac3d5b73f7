#ifndef QUENDAL_I2P_H
#define QUENDAL_I2P_H

// A client of the SAM 3.1 bridge of a local I2P router. A session keeps a
// control socket open to the router; each stream then runs on a socket of its
// own to the bridge, which carries the peer-to-peer bytes once set up.

#include <netaddress.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace i2p {

//! One I2P stream and the addresses at its two ends (port 0).
struct Connection {
    std::unique_ptr<Sock> stream_socket;
    CService local_address;
    CService remote_address;
};

//! Exchanges '+' with '-' and '/' with '~', turning standard Base64 into
//! I2P's form and back.
std::string SwapBase64Alphabet(std::string_view text);
//! I2P Base64 decoded; throws std::runtime_error on invalid text.
std::vector<uint8_t> DecodeI2PBase64Text(std::string_view text);
//! The ".b32.i2p" address of destination bytes; throws when refused.
CNetAddr DestinationToAddress(std::span<const uint8_t> destination);
//! The address of a destination given in I2P Base64; throws on bad text.
CNetAddr DestinationTextToAddress(std::string_view text);

namespace sam {

//! Shortest private-key blob and the offset of its certificate length.
inline constexpr size_t DESTINATION_MIN_SIZE{387};
inline constexpr size_t CERT_LEN_POS{385};
//! Largest accepted reply line.
inline constexpr size_t MAX_MSG_SIZE{65536};

//! The destination at the head of a private-key blob; throws when the blob
//! cannot be one. The check of a key read from the key file and of one the
//! bridge generates.
std::vector<uint8_t> PrivateKeyDestination(std::span<const uint8_t> key);

//! One parsed reply line of the bridge.
struct SamReply {
    std::string full_text;
    //! full_text for messages: the private key a reply to a session creation
    //! or a key generation carries is replaced by "(not shown)".
    std::string shown_text;
    //! The request, with a session creation shown as "SESSION CREATE ..." so
    //! that no private key reaches a message.
    std::string request_text;
    std::unordered_map<std::string, std::optional<std::string>> pairs;

    //! The value of key; throws when the key is missing or has no value.
    std::string Value(const std::string& key) const;
};

//! One SAM session, persistent (its key in a file) or transient (a fresh key
//! from the router each time). Thread-safe: Listen/Accept run on the accept
//! thread while Connect runs on the outbound threads. Errors never escape:
//! the public operations log them and return false.
class Session
{
public:
    //! A persistent session whose private key lives in key_path (created on
    //! first use, owner-only).
    Session(const fs::path& key_path, const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    //! A transient session.
    Session(const Proxy& control_host, std::shared_ptr<CThreadInterrupt> interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    //! On true conn holds a socket on which the router announces the next
    //! inbound stream, and conn.local_address is set.
    bool Listen(Connection& conn);
    //! Waits on a socket from Listen; on true it carries an inbound stream
    //! and conn.remote_address is the peer.
    bool Accept(Connection& conn);
    //! A stream to to (port 0 only). On false, proxy_error tells whether the
    //! bridge (true) or the destination (false) is to blame.
    bool Connect(const CService& to, Connection& conn, bool& proxy_error);

private:
    SamReply Exchange(const Sock& sock, const std::string& request, bool check_result) const;
    std::unique_ptr<Sock> OpenBridgeSocket() const;
    void CreateIfNotCreatedAlready();
    std::unique_ptr<Sock> OpenAcceptSocket();
    void GenerateDestination(const Sock& sock);
    void CreateAndStoreKey(const Sock& sock);
    std::vector<uint8_t> OwnDestination() const;
    void CheckControlSock();
    void Disconnect();

    const fs::path m_key_path;
    const Proxy m_sam_proxy;
    const std::shared_ptr<CThreadInterrupt> m_stop_signal;

    mutable std::mutex m_mutex;
    std::vector<uint8_t> m_key_bytes;
    std::unique_ptr<Sock> m_control_socket;
    CService m_own_address;
    std::string m_id;
    const bool m_is_transient;
};

} // namespace sam
} // namespace i2p

#endif // QUENDAL_I2P_H
