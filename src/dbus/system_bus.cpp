/*
 * Runs one sd-bus connection on an asio event loop and turns its messages into plain C++ values.
 * Calls, subscriptions, served objects and name requests each return a handle that owns the sd-bus
 * slot and its callback state, and keeps the bus alive. Incoming traffic wakes _process through
 * the socket or the timer; sd-bus then hands each answer or signal to _trampoline, which runs the
 * stored handler. Outgoing work ends in _schedule, so that a later loop turn sends it and _arm
 * renews the waits. After _lost clears open_, the loop no longer drives the connection. There is
 * no locking, so all use belongs on the loop's thread.
 */
#include "dbus/system_bus.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "async/timing.hpp"
#include "log/logging.hpp"

namespace quavir_agent::dbus {
namespace {

// Reads the variant at the cursor and leaves the cursor behind it, so the caller can go on with
// the next member. The integer types handled here all widen to int64, so a reader of properties
// need not know the width on the wire. Failures come back as a negative errno.
int read_variant(sd_bus_message* message, Value& out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(message, &type, &contents);
  // Zero means the container has ended where a variant had to be, so it becomes an error instead
  // of passing for success.
  if (r <= 0) {
    return r < 0 ? r : -EBADMSG;
  }
  if ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, contents)) < 0) {
    return r;
  }
  const std::string_view signature(contents);
  if (signature == "b") {
    // sd-bus stores a 'b' through an int pointer; a bool here would be written past its end.
    int value = 0;
    r = sd_bus_message_read_basic(message, 'b', &value);
    out = value != 0;
  } else if (signature == "n") {
    std::int16_t value = 0;
    r = sd_bus_message_read_basic(message, 'n', &value);
    out = std::int64_t{value};
  } else if (signature == "q") {
    std::uint16_t value = 0;
    r = sd_bus_message_read_basic(message, 'q', &value);
    out = std::int64_t{value};
  } else if (signature == "i") {
    std::int32_t value = 0;
    r = sd_bus_message_read_basic(message, 'i', &value);
    out = std::int64_t{value};
  } else if (signature == "u") {
    std::uint32_t value = 0;
    r = sd_bus_message_read_basic(message, 'u', &value);
    out = std::int64_t{value};
  } else if (signature == "y") {
    std::uint8_t value = 0;
    r = sd_bus_message_read_basic(message, 'y', &value);
    out = std::int64_t{value};
  } else if (signature == "s" || signature == "o") {
    // The pointer refers to memory of the message, hence the copy into a std::string.
    const char* value = nullptr;
    r = sd_bus_message_read_basic(message, signature[0], &value);
    out = std::string(value ? value : "");
  } else if (signature == "as" || signature == "ao") {
    std::vector<std::string> values;
    // For "as", contents + 1 is "s", the element signature, and contents[1] is 's', the type of
    // each read.
    if ((r = sd_bus_message_enter_container(message, 'a', contents + 1)) >= 0) {
      const char* value = nullptr;
      while ((r = sd_bus_message_read_basic(message, contents[1], &value)) > 0) {
        values.emplace_back(value);
      }
      // The loop ends with 0 at the end of the array. Only then can the container be left; a
      // negative result goes to the check below.
      if (r >= 0) {
        r = sd_bus_message_exit_container(message);
      }
    }
    out = std::move(values);
  } else {
    // A type not handled above, such as "a{sv}", is stepped over by its signature, so one unusual
    // property does not stop the reading of the others. Its name stays in the result with an empty
    // value.
    out = std::monostate{};
    r = sd_bus_message_skip(message, contents);
  }
  if (r < 0) {
    return r;
  }
  return sd_bus_message_exit_container(message);
}

// Reads an array of dictionary entries of signature `entry` ("sv" for a{sv}), each with
// `read_entry`, which reads the entry's members.
template <class ReadEntry>
int read_dictionary(sd_bus_message* message, const char* entry, ReadEntry read_entry) {
  // An entry of "sv" gives "{sv}", the element signature of the array; each element is then
  // entered as an 'e' container with plain "sv".
  const std::string array = std::string("{") + entry + "}";
  int r = sd_bus_message_enter_container(message, 'a', array.c_str());
  if (r < 0) {
    return r;
  }
  while ((r = sd_bus_message_enter_container(message, 'e', entry)) > 0) {
    // read_entry must consume the entry completely, because sd-bus refuses to leave a container
    // that still has unread members.
    if ((r = read_entry()) < 0 || (r = sd_bus_message_exit_container(message)) < 0) {
      return r;
    }
  }
  return r < 0 ? r : sd_bus_message_exit_container(message);
}

}  // namespace

// Adds to what `out` already holds, and a repeated name takes the later value. After a failure the
// entries read so far remain.
int read_properties(sd_bus_message* message, Properties& out) {
  return read_dictionary(message, "sv", [&] {
    const char* name = nullptr;
    const int r = sd_bus_message_read_basic(message, 's', &name);
    return r < 0 ? r : read_variant(message, out[name]);
  });
}

int read_interfaces(sd_bus_message* message, Interfaces& out) {
  return read_dictionary(message, "sa{sv}", [&] {
    const char* name = nullptr;
    const int r = sd_bus_message_read_basic(message, 's', &name);
    return r < 0 ? r : read_properties(message, out[name]);
  });
}

// Objects are appended in message order. Each is added before its interfaces are read, so after a
// failure the last one may be incomplete.
int read_objects(sd_bus_message* message, Objects& out) {
  return read_dictionary(message, "oa{sa{sv}}", [&] {
    const char* path = nullptr;
    const int r = sd_bus_message_read_basic(message, 'o', &path);
    return r < 0 ? r : read_interfaces(message, out.emplace_back(path, Interfaces{}).second);
  });
}

// A property that is missing and one of another type both give false; number, text and texts
// likewise give their empty result for both.
bool boolean(const Properties& properties, const std::string& name) {
  const auto it = properties.find(name);
  return it != properties.end() && std::holds_alternative<bool>(it->second) &&
         std::get<bool>(it->second);
}

std::optional<std::int64_t> number(const Properties& properties, const std::string& name) {
  const auto it = properties.find(name);
  if (it == properties.end() || !std::holds_alternative<std::int64_t>(it->second)) {
    return std::nullopt;
  }
  return std::get<std::int64_t>(it->second);
}

std::string text(const Properties& properties, const std::string& name) {
  const auto it = properties.find(name);
  return it != properties.end() && std::holds_alternative<std::string>(it->second)
             ? std::get<std::string>(it->second)
             : std::string();
}

std::vector<std::string> texts(const Properties& properties, const std::string& name) {
  const auto it = properties.find(name);
  return it != properties.end() && std::holds_alternative<std::vector<std::string>>(it->second)
             ? std::get<std::vector<std::string>>(it->second)
             : std::vector<std::string>();
}

// An unset error has a null name, which must be ruled out before a string_view is built from it.
bool is_timeout(const sd_bus_error& error) {
  return error.name && (std::string_view(error.name) == SD_BUS_ERROR_NO_REPLY ||
                        std::string_view(error.name) == SD_BUS_ERROR_TIMEOUT);
}

// The message "Busy" with the name "x.Error" gives "Busy (x.Error)"; an error with neither gives
// "failed".
std::string describe(const sd_bus_error& error) {
  if (is_timeout(error)) {
    return "no answer in time";
  }
  std::string words = error.message && *error.message ? error.message : "failed";
  if (error.name) {
    words += std::string(" (") + error.name + ")";
  }
  return words;
}

// What sd-bus calls back: the answer or the signal, while the slot lives. A released slot's
// callback finds no state.
struct SystemBus::BusSlot final : Slot {
  // A reply is used up by its first answer, while a signal handler stays for every match. The
  // state is allocated apart from the slot so that a posted failure report can hold it weakly.
  struct State {
    Reply reply;
    std::shared_ptr<Signal> signal;
  };

  BusSlot(std::shared_ptr<SystemBus> owner) : bus(std::move(owner)) {}
  ~BusSlot() override {
    if (slot) {
      // This must precede the release: during a dispatch the slot outlives this object, and a null
      // userdata makes _trampoline return instead of touching the freed state.
      sd_bus_slot_set_userdata(slot, nullptr);
      bus->_release(slot);
    }
  }

  std::shared_ptr<SystemBus> bus;
  sd_bus_slot* slot = nullptr;
  std::shared_ptr<State> state = std::make_shared<State>();
};

std::shared_ptr<SystemBus> SystemBus::open(async::Executor loop, std::string& why_not, Kind kind) {
  const std::string name = kind == Kind::system ? "the system bus" : "the session bus";
  sd_bus* bus = nullptr;
  int r = kind == Kind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  if (r < 0) {
    why_not = name + " cannot be reached: " + std::strerror(-r);
    return nullptr;
  }
  const int fd = sd_bus_get_fd(bus);
  // Both sd-bus and the asio descriptor close what they hold, so asio gets a duplicate of its own.
  // Starting at 3 keeps it off the standard streams.
  const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
  if (own < 0) {
    why_not = name + " connection has no descriptor";
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  auto self = std::shared_ptr<SystemBus>(new SystemBus(std::move(loop), bus, own));
  // weak_from_this works only once a shared_ptr owns the object, so the first turn is scheduled
  // here and not in the constructor.
  self->_schedule();
  return self;
}

SystemBus::SystemBus(async::Executor loop, sd_bus* bus, int fd)
    : loop_(std::move(loop)), bus_(bus), socket_(loop_, fd), timer_(loop_) {}

// No handle can still exist here, since each one holds a shared_ptr to the bus.
SystemBus::~SystemBus() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  for (auto* slot : retired_) {
    sd_bus_slot_unref(slot);
  }
  // What was sent reaches the bus (a Disconnect on the way out).
  sd_bus_flush_close_unref(bus_);
}

// The caller owns the returned message and passes it on to call or send, which release it. Both
// accept the null returned on failure.
sd_bus_message* SystemBus::method_call(const char* destination, const char* path,
                                       const char* interface, const char* member) {
  sd_bus_message* message = nullptr;
  if (!open_ ||
      sd_bus_message_new_method_call(bus_, &message, destination, path, interface, member) < 0) {
    return nullptr;
  }
  return message;
}

// Takes over the message, even when sending fails. The caller must keep the handle, because
// dropping it also drops the answer.
SystemBus::SlotHandle SystemBus::call(sd_bus_message* message, async::Seconds timeout,
                                      Reply answered) {
  auto handle = std::make_unique<BusSlot>(shared_from_this());
  handle->state->reply = std::move(answered);
  // sd-bus takes 0 as its own default timeout, so the value is held to at least a millisecond: 2.5
  // s gives 2500000, and 0 gives 1000.
  const auto usec = static_cast<std::uint64_t>(std::max(timeout.count(), 0.001) * 1e6);
  int r = message ? sd_bus_call_async(bus_, &handle->slot, message, &SystemBus::_trampoline,
                                      handle->state.get(), usec)
                  : -ENOTCONN;
  sd_bus_message_unref(message);
  if (r < 0) {
    handle->slot = nullptr;
    // The failure is posted, so `answered` never runs before the caller has its handle. If the
    // handle is gone by then, nothing is reported.
    asio::post(loop_, [state = std::weak_ptr(handle->state), r] {
      auto alive = state.lock();
      if (!alive || !alive->reply) {
        return;
      }
      auto reply = std::move(alive->reply);
      alive->reply = nullptr;
      const std::string words = std::string("the call could not be sent: ") + std::strerror(-r);
      const sd_bus_error error{SD_BUS_ERROR_FAILED, words.c_str(), 0};
      reply(nullptr, &error);
    });
  } else {
    _schedule();
  }
  return handle;
}

// Takes over the message and asks for no answer; null is ignored, so the result of method_call or
// signal can be passed in unchecked.
void SystemBus::send(sd_bus_message* message) {
  if (message) {
    sd_bus_message_set_expect_reply(message, 0);
    sd_bus_send(bus_, message, nullptr);
    sd_bus_message_unref(message);
    _schedule();
  }
}

// A handle comes back even when the match could not be added; its slot is then null and the
// handler is never called.
SystemBus::SlotHandle SystemBus::subscribe(const std::string& rule, Signal received) {
  auto handle = std::make_unique<BusSlot>(shared_from_this());
  handle->state->signal = std::make_shared<Signal>(std::move(received));
  if (!open_ || sd_bus_add_match_async(bus_, &handle->slot, rule.c_str(), &SystemBus::_trampoline,
                                       nullptr, handle->state.get()) < 0) {
    handle->slot = nullptr;
  }
  _schedule();
  return handle;
}

// The vtable's handlers receive `userdata` directly and do not pass through _trampoline. sd-bus
// keeps the pointer to the vtable, so the table must outlive the handle.
SystemBus::SlotHandle SystemBus::serve(const char* path, const char* interface,
                                       const sd_bus_vtable* vtable, void* userdata) {
  auto handle = std::make_unique<BusSlot>(shared_from_this());
  if (!open_ ||
      sd_bus_add_object_vtable(bus_, &handle->slot, path, interface, vtable, userdata) < 0) {
    handle->slot = nullptr;
  }
  return handle;
}

sd_bus_message* SystemBus::signal(const char* path, const char* interface, const char* member) {
  sd_bus_message* message = nullptr;
  if (!open_ || sd_bus_message_new_signal(bus_, &message, path, interface, member) < 0) {
    return nullptr;
  }
  return message;
}

// Unlike call, this reports a request that could not be queued at once, before the handle is
// returned. The function is shared because both the reply handler and that failure path need it.
SystemBus::SlotHandle SystemBus::request_name(const std::string& name,
                                              std::function<void(bool given)> answered) {
  auto handle = std::make_unique<BusSlot>(shared_from_this());
  auto report = std::make_shared<std::function<void(bool)>>(std::move(answered));
  handle->state->reply = [report](sd_bus_message* reply, const sd_bus_error*) {
    std::uint32_t outcome = 0;
    (*report)(reply && sd_bus_message_read_basic(reply, 'u', &outcome) >= 0 &&
              (outcome == 1 || outcome == 4));  // the primary owner now, or already
  };
  if (!open_ || sd_bus_request_name_async(bus_, &handle->slot, name.c_str(), 0,
                                          &SystemBus::_trampoline, handle->state.get()) < 0) {
    handle->slot = nullptr;
    handle->state->reply = nullptr;
    (*report)(false);
  }
  _schedule();
  return handle;
}

std::string SystemBus::unique_name() const {
  const char* name = nullptr;
  return open_ && sd_bus_get_unique_name(bus_, &name) >= 0 && name ? name : "";
}

// Exceptions are caught here because they must not unwind through the C frames of sd-bus.
int SystemBus::_trampoline(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* state = static_cast<BusSlot::State*>(userdata);
  if (!state) {
    return 0;
  }
  try {
    if (state->reply) {
      // The handler is moved to a local first: it may drop its own handle and so free the state
      // while it runs.
      auto reply = std::move(state->reply);
      state->reply = nullptr;
      if (sd_bus_message_is_method_error(message, nullptr)) {
        reply(nullptr, sd_bus_message_get_error(message));
      } else {
        reply(message, nullptr);
      }
    } else if (state->signal) {
      auto signal = state->signal;  // the handler may end its own subscription
      (*signal)(message);
    }
  } catch (const std::exception& e) {
    log::get_logger("quavir_agent.ble.client")->error("A D-Bus handler failed: {}", e.what());
  }
  // Zero lets sd-bus offer the message to further matches; a positive result would end its
  // dispatch.
  return 0;
}

// A slot may be released from inside its own callback, so during a dispatch the unref waits until
// _process has left sd-bus.
void SystemBus::_release(sd_bus_slot* slot) {
  if (dispatching_) {
    retired_.push_back(slot);
  } else {
    sd_bus_slot_unref(slot);
  }
}

// Several requests in one turn share one posted run. Posting also keeps a handler from entering
// sd_bus_process again while it is still running.
void SystemBus::_schedule() {
  if (scheduled_ || !open_) {
    return;
  }
  scheduled_ = true;
  asio::post(loop_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // Cleared before the run, so that handlers called by it can schedule another.
      self->scheduled_ = false;
      self->_process();
    }
  });
}

void SystemBus::_process() {
  if (!open_) {
    return;
  }
  int r = 0;
  dispatching_ = true;
  // One call does one step of work, so it repeats until 0 says that nothing is left to do now.
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  dispatching_ = false;
  for (auto* slot : retired_) {
    sd_bus_slot_unref(slot);
  }
  retired_.clear();
  // A connection can also close without an error code; why_lost_ is then left as it was.
  if (r < 0 || !sd_bus_is_open(bus_)) {
    if (r < 0) {
      const char* address = nullptr;
      sd_bus_get_address(bus_, &address);
      why_lost_ = bus_failure(-r, address ? address : "");
    }
    _lost();
    return;
  }
  _arm();
}

std::string bus_failure(int error, std::string_view address) {
  std::string words = std::strerror(error);
  if ((error == EPERM || error == EACCES) && address.find("guid=") != std::string_view::npos) {
    words +=
        " (the bus address names the guid of a bus that has since restarted; an address "
        "without guid= reaches the new one)";
  }
  return words;
}

// Each wait fires once and is renewed after the next _process. The two flags keep a second wait
// from being stacked on one still pending.
void SystemBus::_arm() {
  const int events = sd_bus_get_events(bus_);
  if (events < 0) {
    _lost();
    return;
  }
  auto weak = weak_from_this();
  if ((events & POLLIN) && !reading_) {
    reading_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [weak](boost::system::error_code error) {
                         if (auto self = weak.lock()) {
                           self->reading_ = false;
                           if (!error) {
                             self->_process();
                           }
                         }
                       });
  }
  if ((events & POLLOUT) && !writing_) {
    writing_ = true;
    socket_.async_wait(asio::posix::stream_descriptor::wait_write,
                       [weak](boost::system::error_code error) {
                         if (auto self = weak.lock()) {
                           self->writing_ = false;
                           if (!error) {
                             self->_process();
                           }
                         }
                       });
  }
  // A timer only while a call waits for its answer (sd-bus's deadline, on CLOCK_MONOTONIC).
  std::uint64_t at = UINT64_MAX;
  sd_bus_get_timeout(bus_, &at);
  // Zero means that sd-bus has work ready now, so another turn is posted instead of a timer.
  if (at == 0) {
    _schedule();
  } else if (at == UINT64_MAX) {
    if (timer_at_ != 0) {
      timer_at_ = 0;
      timer_.cancel();
    }
  } else if (at != timer_at_) {
    timer_at_ = at;
    // The deadline is absolute, and steady_clock on Linux reads the same clock, so 5000000 becomes
    // the time point five seconds after the clock's start with no conversion.
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::microseconds(at)));
    timer_.async_wait([weak, at](boost::system::error_code error) {
      auto self = weak.lock();
      // A wait that had already expired when the deadline moved, say from 5000000 to 7000000,
      // still arrives without an error; comparing the deadlines discards it.
      if (error || !self || self->timer_at_ != at) {
        return;
      }
      self->timer_at_ = 0;
      self->_process();
    });
  }
}

void SystemBus::_lost() {
  if (!open_) {
    return;
  }
  // Cleared before the handler runs, so that the handler already finds the bus closed and a
  // repeated loss returns above.
  open_ = false;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  timer_.cancel();
  if (auto lost = std::move(on_lost_)) {
    lost();
  }
}

}  // namespace quavir_agent::dbus
