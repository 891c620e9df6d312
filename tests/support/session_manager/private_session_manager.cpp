/*
 * Speaks the manager's end of XSMP over ICE on one server thread, which owns the ICE connections
 * and carries out a logout step by step. The libSM callbacks and the public calls meet in one
 * State object: the callbacks record registrations and answers there, and the public calls wait on
 * its condition variable. The constructor sets up libSM, opens the listeners and publishes their
 * addresses before it starts the thread. The destructor joins that thread before it touches the
 * connections, so they need no lock.
 */
#include "session_manager/private_session_manager.h"

#include "process/environment.h"
#include "process/made_outside.h"

#include <X11/ICE/ICElib.h>
#include <X11/SM/SMlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantiro::test {

namespace {

// Only this machine's own transports may connect: ICE also listens on TCP.
Bool local_hosts_only(char* host_name) {
  const std::string host = host_name != nullptr ? host_name : "";
  return host.rfind("local/", 0) == 0 || host.rfind("unix/", 0) == 0 ? True : False;
}

}  // namespace

struct PrivateSessionManager::State {
  struct Client {
    SmsConn sms = nullptr;
    // Set by any SaveYourselfDone, also one that reports failure: it means answered, not saved
    // well.
    bool saved = false;
  };

  IceListenObj* listeners = nullptr;
  int listener_count = 0;
  std::optional<std::string> saved_env;
  std::thread server;
  std::atomic<bool> stop{false};

  std::mutex lock;
  std::condition_variable changed;
  std::vector<Client> clients;  // guarded by lock
  // Counts registrations and never goes down, so a client that has left still satisfies
  // wait_for_client.
  int registered = 0;           // guarded by lock
  bool end_requested = false;   // guarded by lock
  bool ended = false;           // guarded by lock
  bool all_saved = false;       // guarded by lock

  // Server thread only.
  std::vector<IceConn> connections;
  // Empty until SaveYourself has been sent, so it marks that step as well as holding the deadline
  // for Die.
  std::optional<std::chrono::steady_clock::time_point> die_at;

  // The caller must hold lock, and the pointer is good only until clients changes.
  Client* find(SmsConn sms) {
    for (auto& client : clients) {
      if (client.sms == sms) return &client;
    }
    return nullptr;
  }

  // libSM calls this on the server thread for a new XSMP connection. Each callback named in mask
  // has to be set here. Returning 1 accepts the client, which is listed before it has registered.
  static Status on_new_client(SmsConn sms, SmPointer manager, unsigned long* mask,
                              SmsCallbacks* callbacks, char** /*failure*/) {
    auto* self = static_cast<State*>(manager);
    std::memset(callbacks, 0, sizeof *callbacks);
    callbacks->register_client.callback = [](SmsConn conn, SmPointer data, char* previous_id) {
      auto* state = static_cast<State*>(data);
      // A client that brings an earlier id keeps it; a newcomer gets a generated one.
      char* id = previous_id != nullptr ? previous_id : SmsGenerateClientID(conn);
      const Status status = SmsRegisterClientReply(conn, id);
      if (id != previous_id) std::free(id);
      std::lock_guard guard(state->lock);
      ++state->registered;
      state->changed.notify_all();
      return status;
    };
    callbacks->register_client.manager_data = self;
    // Interaction, like phase 2 below, is granted at once, without waiting for what other clients
    // are doing.
    callbacks->interact_request.callback = [](SmsConn conn, SmPointer, int) { SmsInteract(conn); };
    callbacks->interact_done.callback = [](SmsConn, SmPointer, Bool) {};
    callbacks->save_yourself_request.callback = [](SmsConn, SmPointer, int, Bool, int, Bool, Bool) {
    };
    callbacks->save_yourself_phase2_request.callback = [](SmsConn conn, SmPointer) {
      SmsSaveYourselfPhase2(conn);
    };
    callbacks->save_yourself_done.callback = [](SmsConn conn, SmPointer data, Bool) {
      auto* state = static_cast<State*>(data);
      std::lock_guard guard(state->lock);
      // No notify is needed: advance_end reads the flag at the end of this same pass of serve.
      if (auto* client = state->find(conn)) client->saved = true;
    };
    callbacks->save_yourself_done.manager_data = self;
    callbacks->close_connection.callback = [](SmsConn conn, SmPointer data, int count,
                                              char** reasons) {
      auto* state = static_cast<State*>(data);
      SmFreeReasons(count, reasons);
      // Fetched first, because SmsCleanUp frees conn; the ICE connection under it is closed after
      // that.
      IceConn ice = SmsGetIceConnection(conn);
      SmsCleanUp(conn);
      state->forget(ice);
      std::lock_guard guard(state->lock);
      // Once off the list, the client no longer holds up a logout, whether it had answered or not.
      state->clients.erase(std::remove_if(state->clients.begin(), state->clients.end(),
                                          [conn](const Client& c) { return c.sms == conn; }),
                           state->clients.end());
    };
    callbacks->close_connection.manager_data = self;
    // Properties are accepted and dropped. libSM hands over the array and its contents, so both
    // are freed here.
    callbacks->set_properties.callback = [](SmsConn, SmPointer, int count, SmProp** props) {
      for (int i = 0; i < count; ++i) SmFreeProperty(props[i]);
      std::free(props);
    };
    callbacks->delete_properties.callback = [](SmsConn, SmPointer, int count, char** names) {
      for (int i = 0; i < count; ++i) std::free(names[i]);
      std::free(names);
    };
    callbacks->get_properties.callback = [](SmsConn conn, SmPointer) {
      SmsReturnProperties(conn, 0, nullptr);
    };
    *mask = SmsRegisterClientProcMask | SmsInteractRequestProcMask | SmsInteractDoneProcMask |
            SmsSaveYourselfRequestProcMask | SmsSaveYourselfP2RequestProcMask |
            SmsSaveYourselfDoneProcMask | SmsCloseConnectionProcMask | SmsSetPropertiesProcMask |
            SmsDeletePropertiesProcMask | SmsGetPropertiesProcMask;
    std::lock_guard guard(self->lock);
    self->clients.push_back({sms, false});
    return 1;
  }

  // A client whose connection broke without a goodbye.
  void drop_client_of(IceConn ice) {
    // SmsCleanUp still uses the ICE connection, so serve calls this before forget closes it.
    std::lock_guard guard(lock);
    for (auto it = clients.begin(); it != clients.end();) {
      if (SmsGetIceConnection(it->sms) == ice) {
        SmsCleanUp(it->sms);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }
  }

  void forget(IceConn ice) {
    connections.erase(std::remove(connections.begin(), connections.end(), ice), connections.end());
    // Otherwise IceCloseConnection may first negotiate the shutdown with the peer, and a broken
    // one would never answer.
    IceSetShutdownNegotiation(ice, False);
    IceCloseConnection(ice);
  }

  // Sees the handshake through on the server thread, so other clients wait meanwhile; the
  // 10-second deadline bounds that.
  void accept(IceListenObj listener) {
    IceAcceptStatus accepted = IceAcceptFailure;
    IceConn ice = IceAcceptConnection(listener, &accepted);
    if (ice == nullptr || accepted != IceAcceptSuccess) return;
    // The ICE handshake, then the XSMP one through on_new_client.
    IceConnectStatus status = IceConnectPending;
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((status = IceConnectionStatus(ice)) == IceConnectPending &&
           std::chrono::steady_clock::now() < give_up_at) {
      pollfd entry{IceConnectionNumber(ice), POLLIN, 0};
      if (::poll(&entry, 1, 100) == 1 &&
          IceProcessMessages(ice, nullptr, nullptr) == IceProcessMessagesIOError) {
        break;
      }
    }
    if (IceConnectionStatus(ice) != IceConnectAccepted) {
      IceCloseConnection(ice);
      return;
    }
    connections.push_back(ice);
  }

  // The logout's steps, as far as the clients' answers allow.
  void advance_end() {
    std::unique_lock guard(lock);
    if (!end_requested || ended) return;
    // First pass after the request: ask the clients, set the 30-second deadline and leave, so that
    // serve can read the answers before the next check.
    if (!die_at) {
      for (auto& client : clients) {
        SmsSaveYourself(client.sms, SmSaveLocal, True, SmInteractStyleAny, False);
      }
      die_at = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      return;
    }
    // all_of is true for an empty list, so a logout with no clients left succeeds.
    const bool saved =
        std::all_of(clients.begin(), clients.end(), [](const Client& c) { return c.saved; });
    if (!saved && std::chrono::steady_clock::now() < *die_at) return;
    // Set under the same lock as ended, so end_session cannot see the end without its result.
    all_saved = saved;
    for (auto& client : clients) SmsDie(client.sms);
    ended = true;
    changed.notify_all();
  }

  void serve() {
    // Nothing wakes the poll for stop or end_requested; its 50 ms timeout is what gets them
    // noticed.
    while (!stop) {
      // Listeners come first, then connections: with 2 listeners and 3 connections, entries 0 and
      // 1 are listeners and 2 to 4 connections.
      std::vector<pollfd> entries;
      for (int i = 0; i < listener_count; ++i) {
        entries.push_back({IceGetListenConnectionNumber(listeners[i]), POLLIN, 0});
      }
      // accept can append to connections after the poll. The count taken now leaves such
      // newcomers, which have no entry, to the next pass.
      const auto connection_count = connections.size();
      for (IceConn ice : connections) entries.push_back({IceConnectionNumber(ice), POLLIN, 0});
      ::poll(entries.data(), entries.size(), 50);
      for (int i = 0; i < listener_count; ++i) {
        if ((entries[static_cast<std::size_t>(i)].revents & POLLIN) != 0) accept(listeners[i]);
      }
      // A copy, because callbacks run by IceProcessMessages can erase from connections.
      const std::vector<IceConn> current(
          connections.begin(), connections.begin() + static_cast<std::ptrdiff_t>(connection_count));
      for (std::size_t i = 0; i < current.size(); ++i) {
        const short events = entries[static_cast<std::size_t>(listener_count) + i].revents;
        if (events == 0) continue;
        if (std::find(connections.begin(), connections.end(), current[i]) == connections.end()) {
          continue;
        }
        if (IceProcessMessages(current[i], nullptr, nullptr) == IceProcessMessagesIOError) {
          drop_client_of(current[i]);
          forget(current[i]);
        }
      }
      advance_end();
    }
  }
};

PrivateSessionManager::PrivateSessionManager() : _state(std::make_unique<State>()) {
  // ICE's default handler for a broken connection ends the whole process.
  IceSetIOErrorHandler([](IceConn) {});
  char error[256] = {};
  if (SmsInitialize("vantiro-test", "1", State::on_new_client, _state.get(), local_hosts_only,
                    sizeof error, error) == 0) {
    throw std::runtime_error(std::string("cannot start the session manager: ") + error);
  }
  if (IceListenForConnections(&_state->listener_count, &_state->listeners, sizeof error, error) ==
      0) {
    throw std::runtime_error(std::string("the session manager cannot listen: ") + error);
  }
  std::string address;
  for (int i = 0; i < _state->listener_count; ++i) {
    IceSetHostBasedAuthProc(_state->listeners[i], local_hosts_only);
    char* id = IceGetListenConnectionString(_state->listeners[i]);
    const std::string network_id = id;
    std::free(id);
    if (network_id.rfind("local/", 0) != 0 && network_id.rfind("unix/", 0) != 0) continue;
    address += (address.empty() ? "" : ",") + network_id;
    // "unix/host:/tmp/.ICE-unix/<pid>" names a socket file ICE makes in the
    // machine's /tmp ("local/host:@..." an abstract one, which leaves none).
    const auto path = network_id.find(":/");
    // "unix/host:/tmp/.ICE-unix/42" gives "/tmp/.ICE-unix/42"; "local/host:@..." has no ":/" and
    // is passed over.
    if (path != std::string::npos) note_made_outside(network_id.substr(path + 1));
  }
  _state->saved_env = get_env("SESSION_MANAGER");
  ::setenv("SESSION_MANAGER", address.c_str(), 1);
  // Started last: a throw above must not destroy State while its thread runs, and setenv must not
  // overlap with that thread.
  _state->server = std::thread([state = _state.get()] { state->serve(); });
}

PrivateSessionManager::~PrivateSessionManager() {
  _state->stop = true;
  _state->server.join();
  // After the join this thread may use connections; it walks a copy because forget erases from the
  // original.
  for (IceConn ice : std::vector<IceConn>(_state->connections)) _state->forget(ice);
  IceFreeListenObjs(_state->listener_count, _state->listeners);
  put_env("SESSION_MANAGER", _state->saved_env);
}

bool PrivateSessionManager::wait_for_client(std::chrono::milliseconds limit) {
  std::unique_lock guard(_state->lock);
  return _state->changed.wait_for(guard, limit, [&] { return _state->registered > 0; });
}

bool PrivateSessionManager::end_session(std::chrono::milliseconds limit) {
  std::unique_lock guard(_state->lock);
  _state->end_requested = true;
  // The limit bounds only this wait. When it runs out the result is false, but the server thread
  // still goes on to Die by its own 30-second deadline.
  return _state->changed.wait_for(guard, limit, [&] { return _state->ended; }) && _state->all_saved;
}

}  // namespace vantiro::test
