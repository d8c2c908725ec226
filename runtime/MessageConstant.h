#pragma once
// The constant that every program of the system puts into the hash of an
// instruction message. It is not a secret: instructions are authenticated
// by the operating system (the per-user IPC folder and the peer uid check
// of the endpoints and lock files); the hash and the time window only keep
// the message format. Independent senders in the tests read it from here.
namespace brix::rt {

inline constexpr char kLumacrestMessageConstant[] =
    "BrixLumacrest IPC constant: fixed, public, the same in every program.v1";

static_assert(sizeof kLumacrestMessageConstant - 1 == 71, "the constant has 71 bytes");

}  // namespace brix::rt
