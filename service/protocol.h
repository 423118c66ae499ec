#pragma once
// Constants of the backup protocol and discovery, shared with the phone app.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drisk {

inline constexpr std::string_view APP_NAME = "Drisk Server";
inline constexpr int DEFAULT_PORT = 48620;

inline constexpr std::string_view MAGIC = "DRISK001";
// Logged after the peer's address when its first bytes are not the magic.
inline constexpr std::string_view NOT_A_DRISK_APP = "not a Drisk app";
inline constexpr std::uint8_t CMD_CHECK = 1;
inline constexpr std::uint8_t CMD_PUT = 2;
inline constexpr std::uint8_t CMD_END = 3;

inline constexpr std::size_t NONCE_LEN = 32;
inline constexpr std::size_t PROOF_LEN = 32;
inline constexpr std::string_view CLIENT_PROOF_LABEL = "CLIENT";
inline constexpr std::string_view SERVER_PROOF_LABEL = "SERVER";

inline constexpr std::size_t TEXT_LIMIT = 8192;
inline constexpr std::size_t DEVICE_NAME_LIMIT = 256;
// A connection's read buffer for the small fields (commands, check entries,
// announcements). One page: a check batch of 5000 entries still takes few
// receives, content of more than a page skips it (no second copy), and 200
// connections hold 0.8 MiB of it rather than 12.5 MiB.
inline constexpr std::size_t RECV_BUFFER = 4096;
inline constexpr int SOCKET_TIMEOUT_SECONDS = 300;
inline constexpr int WRONG_CODE_DELAY_MS = 1500;
// From accept until the whole phone hello is in; real phones send at once.
inline constexpr int HANDSHAKE_DEADLINE_SECONDS = 10;

// Freshness check.
inline constexpr std::uint32_t MAX_BATCH = 5000;
inline constexpr std::uint8_t NEED_NO = 0;
inline constexpr std::uint8_t NEED_YES = 1;
inline constexpr std::uint8_t NEED_INVALID = 2;
inline constexpr std::int64_t TIME_TOLERANCE_MS = 2000;

// Upload.
inline constexpr std::int32_t MAX_CHUNK = 1048576;
inline constexpr std::uint8_t PUT_ERROR = 0;
inline constexpr std::uint8_t PUT_NEW = 1;
inline constexpr std::uint8_t PUT_CHANGED = 2;
inline constexpr std::uint8_t PUT_SAME = 3;
inline constexpr std::string_view TEMP_PREFIX = ".drisk-";
inline constexpr std::string_view TEMP_SUFFIX = ".part";
inline constexpr std::int64_t SPACE_RESERVE = 67108864;
inline constexpr std::size_t HASH_BLOCK = 1048576;

inline constexpr std::string_view VERSIONS_DIR = ".previous-versions";

// Discovery.
inline constexpr std::string_view DISCOVER_REQ = "DRISK_DISCOVER";
inline constexpr std::string_view DISCOVER_REPLY = "DRISK_HERE";
inline constexpr std::size_t DISCOVERY_DATAGRAM_MAX = 512;
inline constexpr std::size_t DISCOVERY_NAME_MAX = 100;

}  // namespace drisk
