// Test helpers: hex byte strings, trees from JSON text and a canonical text
// form of trees that shows empty pointers.
#pragma once

#include <string>

#include "sio_client/sio_message.h"
#include "testing/common/hex_text.h"

namespace zuv::signal::test {

// The text form of a stream record with every field at its default.
inline constexpr char kDefaultStream[] =
    R"({"id":"","type":"","media":{},"info":{"type":"","owner":"","label":"","attributes":"<none>"},"ver":0})";

// "0a 02 67 31" -> bytes (whitespace ignored), and back.
using vela::testing::Hex;
using vela::testing::ToHex;

// The tree of a JSON text. A string "<none>" anywhere stands for an empty
// pointer. Integers stay integers, numbers with a fraction are doubles.
sio::message::ptr Tree(const std::string& json);
// One-element argument list of a request tree.
sio::message::list Args(const std::string& json);

// Canonical text: objects in key order, "~" for an empty pointer, doubles
// with a 'd' suffix, strings quoted with non-printable bytes escaped.
std::string Dump(const sio::message::ptr& tree);
std::string Dump(const sio::message::list& list);
// Canonical text of a JSON text (through Tree).
std::string Canon(const std::string& json);

}  // namespace zuv::signal::test
