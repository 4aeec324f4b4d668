// A stand-in for the cloud streaming recognizer, on loopback: ws:// and wss:// listeners,
// the "SDK-HMAC-SHA256" handshake check, the START / audio / END protocol, answers from a
// scenario (or a plugged-in backend) and misbehaviours on demand. Every byte and message a
// client sends is kept per connection, for tests to compare.
//
// A client that breaks the protocol (a text frame that is not a START or END command in its
// place, audio before START, no START in time, a frame or a backlog of audio too large, a
// START the backend refuses) gets {"resp_type":"ERROR","error_msg":...} and a close; the
// other connections go on.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "recognizer_backend.h"
#include "scenario.h"

namespace local_recognizer {

// What one connection (or refused handshake) brought, as seen by the recognizer.
struct ConnectionRecord {
    size_t id = 0;                                // 1, 2, ... in handshake order
    bool secure = false;                          // came in on the wss listener
    std::string resource;                         // request target, path and query
    std::map<std::string, std::string> headers;   // handshake request headers as received
    int handshake_status = 0;                     // 101 when accepted, else the refusal's status
    std::string refusal;                          // why the handshake was refused
    bool opened = false;
    bool closed = false;
    int close_code = 0;                           // close code sent by the client (0: none)
    std::string start_command;                    // the START command's text
    std::string end_command;                      // the END command's text
    std::vector<std::string> texts;               // every text frame, in order
    std::string audio;                            // the bytes of every binary frame, in order
    size_t audio_frames = 0;
    size_t audio_before_ack = 0;                  // binary bytes that came before START was answered
    bool start_answered = false;                  // the START answer has been written
};

class RecognizerService {
public:
    struct Options {
        std::string host = "127.0.0.1";
        int ws_port = -1;                              // < 0: no ws listener; 0: any free port
        int wss_port = -1;                             // the same for wss (needs cert_file and key_file)
        std::string cert_file;                         // PEM certificate chain for wss
        std::string key_file;                          // PEM private key for wss
        std::map<std::string, std::string> keys;       // access key -> secret key
        bool require_auth = true;                      // refuse handshakes without a valid signature (401)
        Scenario scenario;
        // One backend per accepted connection; null plays the scenario's steps. A backend made
        // here runs on a worker thread of its own connection (decoding may take a while; the
        // I/O thread and the other connections do not wait for it), and its replies go back
        // to the I/O thread in order. The scenario's backend runs on the I/O thread.
        std::function<std::unique_ptr<RecognizerBackend>()> backend_factory;
        // A connection that sends no START within this gets an ERROR and is closed; 0: never.
        int start_timeout_ms = 10000;
        // Frames larger than this close the connection (1009, "message too big").
        size_t max_frame_bytes = 4u << 20;
        // Audio received and not yet taken by a busy backend; more gets an ERROR and a close.
        size_t max_queued_audio_bytes = 32u << 20;
        std::string dump_dir;                          // when set: conn-<id>.audio / conn-<id>.txt on close
        std::function<void(const std::string&)> log;   // diagnostic lines; null: silent
    };

    explicit RecognizerService(Options options);
    ~RecognizerService();
    RecognizerService(const RecognizerService&) = delete;
    RecognizerService& operator=(const RecognizerService&) = delete;

    // Binds the listeners and starts the I/O thread; false with a reason in err.
    bool start(std::string& err);
    // Closes every connection, stops listening and joins the I/O thread. Idempotent.
    void stop();

    int ws_port() const;
    int wss_port() const;

    // Replaces the scenario for handshakes from now on.
    void set_scenario(const Scenario& scenario);

    size_t connection_count() const;
    std::vector<ConnectionRecord> connections() const;
    // A copy of the index-th record (0-based); false when there is none yet.
    bool connection(size_t index, ConnectionRecord& out) const;
    // Connections accepted and not yet closed.
    size_t open_count() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

}  // namespace local_recognizer
