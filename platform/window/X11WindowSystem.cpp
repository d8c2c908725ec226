/*
 * Implements the window system over one XCB connection. open connects, walks to the root of the
 * requested screen and interns the EWMH atoms in one batch. Each query method then takes the mutex
 * and reads window properties through the property, list32 and values32 helpers. XCB replies are
 * malloc'd and freed by Reply's deleter. Request errors are freed at once and read as a missing
 * reply. managerRunning is asked afresh on each call, and its answer decides how toplevels and
 * setTopmost proceed.
 */
#include "platform/window/X11WindowSystem.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>

namespace brix::window {
namespace {

// XCB allocates replies with malloc, so std::free releases them.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// The longest list or text read from a property, in 32-bit units.
constexpr std::uint32_t kListLongs = 1u << 16;
// Lists stop at 65536 window ids and texts at 4096 bytes; longer values are cut to this length.
constexpr std::uint32_t kTextLongs = 1024;

// EWMH client message data: add a state, sent by a normal application.
constexpr std::uint32_t kStateAdd = 1;
constexpr std::uint32_t kSourceApplication = 1;

// Reads up to `longs` units from offset 0 without deleting the property. On a failed request the
// result is null and the error is dropped. `type` may be XCB_GET_PROPERTY_TYPE_ANY.
Reply<xcb_get_property_reply_t> property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                         xcb_atom_t type, std::uint32_t longs) {
  xcb_generic_error_t* error = nullptr;
  xcb_get_property_reply_t* r =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, name, type, 0, longs), &error);
  std::free(error);
  return {r, &std::free};
}

// The 32-bit values of a property of `type`; nothing when the window has no
// such property.
std::optional<std::vector<std::uint32_t>> list32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                                 xcb_atom_t type, std::uint32_t longs) {
  auto r = property(c, window, name, type, longs);
  // A missing property comes back with type XCB_NONE, and a property of another type comes back
  // with its own type, so both fail here. So does an 8- or 16-bit format.
  if (!r || r->type != type || r->format != 32) return std::nullopt;
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
  const int bytes = xcb_get_property_value_length(r.get());
  // The length is in bytes: 12 bytes give 3 values.
  return std::vector<std::uint32_t>(v, v + bytes / 4);
}

// The same, empty when the property is missing.
std::vector<std::uint32_t> values32(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                                    std::uint32_t longs) {
  return list32(c, window, name, type, longs).value_or(std::vector<std::uint32_t>());
}

// Maps each byte to the code point of the same value. Example: 0xE9 becomes 0xC3 (0xC0|3) then
// 0xA9 (0x80|0x29).
std::string latin1ToUtf8(const char* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

}  // namespace

// Atom ids filled once by open and only read afterwards.
struct X11WindowSystem::Atoms {
  xcb_atom_t clientList = XCB_NONE;
  xcb_atom_t wmPid = XCB_NONE;
  xcb_atom_t netWmName = XCB_NONE;
  xcb_atom_t utf8String = XCB_NONE;
  xcb_atom_t wmState = XCB_NONE;
  xcb_atom_t wmStateAbove = XCB_NONE;
  xcb_atom_t supportingCheck = XCB_NONE;
};

std::unique_ptr<X11WindowSystem> X11WindowSystem::open(const char* display) {
  int screenNumber = 0;
  // The display name sets screenNumber: ":0" gives 0, ":0.1" gives 1.
  xcb_connection_t* c = xcb_connect(display, &screenNumber);
  if (c == nullptr) return nullptr;
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // If rem reaches 0, the display named a screen the server does not have.
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return nullptr;
  }
  // Made before the atoms are interned, so the early return below closes the connection through
  // the destructor.
  std::unique_ptr<X11WindowSystem> ws(new X11WindowSystem(c, it.data->root));

  struct Name {
    const char* text;
    // A member pointer lets one loop store each reply into its own field.
    xcb_atom_t Atoms::*slot;
  } const names[] = {
      {"_NET_CLIENT_LIST", &Atoms::clientList},
      {"_NET_WM_PID", &Atoms::wmPid},
      {"_NET_WM_NAME", &Atoms::netWmName},
      {"UTF8_STRING", &Atoms::utf8String},
      {"_NET_WM_STATE", &Atoms::wmState},
      {"_NET_WM_STATE_ABOVE", &Atoms::wmStateAbove},
      {"_NET_SUPPORTING_WM_CHECK", &Atoms::supportingCheck},
  };
  // All seven requests go out before any reply is awaited, so they share one round trip.
  xcb_intern_atom_cookie_t cookies[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(names[i].text)), names[i].text);
  }
  bool complete = true;
  // Waits for every reply even after a failure. One missing atom makes open fail.
  for (std::size_t i = 0; i < std::size(names); ++i) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], &error), &std::free);
    std::free(error);
    if (!r) {
      complete = false;
      continue;
    }
    (*ws->atoms_).*(names[i].slot) = r->atom;
  }
  if (!complete) return nullptr;
  return ws;
}

X11WindowSystem::X11WindowSystem(xcb_connection_t* connection, std::uint32_t root)
    : connection_(connection), root_(root), atoms_(std::make_unique<Atoms>()) {}

X11WindowSystem::~X11WindowSystem() { xcb_disconnect(connection_); }

// Callers hold mutex_. A check window that is missing, or no longer names itself, means no
// manager. So the answer follows a manager that has started or stopped.
bool X11WindowSystem::managerRunning() {
  // EWMH: the root names a check window that names itself.
  const auto check = values32(connection_, root_, atoms_->supportingCheck, XCB_ATOM_WINDOW, 1);
  if (check.empty() || check[0] == XCB_NONE) return false;
  const auto self = values32(connection_, check[0], atoms_->supportingCheck, XCB_ATOM_WINDOW, 1);
  return !self.empty() && self[0] == check[0];
}

bool X11WindowSystem::hasWindowManager() {
  std::lock_guard<std::mutex> g(mutex_);
  return managerRunning();
}

std::vector<WindowId> X11WindowSystem::toplevels(std::int32_t pid) {
  std::lock_guard<std::mutex> g(mutex_);
  // The manager's list of its clients (empty while it has none); the root's
  // children without one.
  std::optional<std::vector<std::uint32_t>> clients;
  // list32 keeps a missing list apart from an empty one. An empty client list is returned as it
  // is; only a missing one falls back to the tree.
  if (managerRunning()) clients = list32(connection_, root_, atoms_->clientList, XCB_ATOM_WINDOW, kListLongs);
  std::vector<std::uint32_t> windows;
  if (clients) {
    windows = std::move(*clients);
  } else {
    // If the tree query fails, no windows are returned.
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), &error), &std::free);
    std::free(error);
    if (tree) {
      const xcb_window_t* children = xcb_query_tree_children(tree.get());
      windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
  }
  std::vector<WindowId> out;
  out.reserve(windows.size());
  for (std::uint32_t w : windows) {
    // A negative pid keeps every window. Otherwise each window costs one round trip: pid 4242
    // keeps only windows whose _NET_WM_PID reads 4242.
    if (pid >= 0) {
      const auto owner = values32(connection_, w, atoms_->wmPid, XCB_ATOM_CARDINAL, 1);
      if (owner.empty() || owner[0] != static_cast<std::uint32_t>(pid)) continue;
    }
    out.push_back(w);
  }
  return out;
}

// Callers hold mutex_. When `type` is a specific type and the property has another, the server
// sends no value, so the result is empty. With ANY, any 8-bit type is accepted.
std::string X11WindowSystem::text(std::uint32_t window, std::uint32_t name, std::uint32_t type) {
  auto r = property(connection_, window, name, type, kTextLongs);
  if (!r || r->type == XCB_NONE || r->format != 8) return {};
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(r.get()));
  const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r.get()));
  if (r->type == atoms_->utf8String) return std::string(bytes, n);
  // STRING is Latin-1; other encodings keep their ASCII part readable.
  return latin1ToUtf8(bytes, n);
}

std::string X11WindowSystem::title(WindowId window) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto w = static_cast<xcb_window_t>(window);
  std::string t = text(w, atoms_->netWmName, atoms_->utf8String);
  // An empty _NET_WM_NAME, whether missing or blank, falls back to WM_NAME of any 8-bit type.
  if (t.empty()) t = text(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
  return t;
}

std::int32_t X11WindowSystem::pid(WindowId window) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto v = values32(connection_, static_cast<xcb_window_t>(window), atoms_->wmPid, XCB_ATOM_CARDINAL, 1);
  // A value such as 0x80000000 does not fit int32, so it gives -1, as a missing property does.
  if (v.empty() || v[0] > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  return static_cast<std::int32_t>(v[0]);
}

std::string X11WindowSystem::className(WindowId window) {
  std::lock_guard<std::mutex> g(mutex_);
  // WM_CLASS: the instance name, NUL, the class name, NUL.
  auto r = property(connection_, static_cast<xcb_window_t>(window), XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                    kTextLongs);
  if (!r || r->type != XCB_ATOM_STRING || r->format != 8) return {};
  const auto* bytes = static_cast<const char*>(xcb_get_property_value(r.get()));
  const std::string value(bytes, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  // Example: "xterm\0XTerm\0" cuts at 5 and ends at 11, giving "XTerm". A value with no NUL at all
  // gives "". A missing second NUL reads to the end.
  const std::size_t cut = value.find('\0');
  if (cut == std::string::npos) return {};
  const std::size_t end = value.find('\0', cut + 1);
  return latin1ToUtf8(value.data() + cut + 1, (end == std::string::npos ? value.size() : end) - cut - 1);
}

bool X11WindowSystem::setTopmost(WindowId window) {
  std::lock_guard<std::mutex> g(mutex_);
  const auto w = static_cast<xcb_window_t>(window);
  xcb_generic_error_t* error = nullptr;
  // In the EWMH path the message goes to the root, which accepts any window id. So this round trip
  // is what reports a window that no longer exists.
  Reply<xcb_get_window_attributes_reply_t> attributes(
      xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, w), &error), &std::free);
  std::free(error);
  if (!attributes) return false;  // the window is gone

  xcb_void_cookie_t cookie;
  if (managerRunning()) {
    // EWMH: the window manager keeps the state; ask it on the root.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    // With format 32 the payload is data32: add, ABOVE as the first property, no second property,
    // and source application.
    event.format = 32;
    event.window = w;
    event.type = atoms_->wmState;
    event.data.data32[0] = kStateAdd;
    event.data.data32[1] = atoms_->wmStateAbove;
    event.data.data32[2] = XCB_NONE;
    event.data.data32[3] = kSourceApplication;
    // propagate 0 with the substructure masks delivers the message to whoever selects
    // SubstructureRedirect on the root, which is the window manager.
    cookie = xcb_send_event_checked(connection_, 0, root_,
                                    XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                    reinterpret_cast<const char*>(&event));
  } else {
    // Nobody keeps a stacking layer: raise the window above its siblings.
    const std::uint32_t mode = XCB_STACK_MODE_ABOVE;
    cookie = xcb_configure_window_checked(connection_, w, XCB_CONFIG_WINDOW_STACK_MODE, &mode);
  }
  // Checked requests let this wait for the server's verdict. True means the request raised no
  // error, not that the manager obeyed it.
  error = xcb_request_check(connection_, cookie);
  const bool done = error == nullptr;
  std::free(error);
  return done;
}

}  // namespace brix::window
