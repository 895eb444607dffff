#pragma once

#include <memory>

#include "core/quillmark.h"

namespace corvale::fuzz {

// A facade over a fresh in-memory store, the in-memory secret store and an in-memory mailbox that
// answers for imap accounts, so every tool runs without a network or a keyring. The accounts:
// "home" (imap, readable; messages "local_msg_1" and "local_msg_2" minted), "locked" (imap, read
// off), "off" (imap, disabled), "gm" (gmail) and "ms" (microsoft), the last two without a refresh
// token, so they fail with "needs_reconnect" before any request. Throws the store's errors.
std::shared_ptr<core::QuillMark> make_fake_facade();

}  // namespace corvale::fuzz
