// Refusals of requests whose body may still be on its way. The answer must
// reach a client that is still sending (closing a socket with unread data
// resets it, and a client busy sending would see the reset, not the answer),
// and what the client still sends must never be read as a next request. So
// the connection is handed over while the server has it suspended: the
// answer is written, the rest of the body read and thrown away until the
// client stops (or a bound passes), and only then is the connection given
// back for the server to close. One thread serves every refusal, so a client
// that keeps sending holds no worker of the server's.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace httpd {

class Refuser {
public:
    struct Timing {
        // A client that has read its answer stops sending within a round
        // trip; this long without a byte means it has.
        std::chrono::milliseconds quiet{2000};
        // However long the client goes on sending.
        std::chrono::milliseconds bound{30000};
    };

    Refuser() : Refuser(Timing{}) {}
    explicit Refuser(Timing timing);
    // Gives back every connection still held.
    ~Refuser();
    Refuser(const Refuser&) = delete;
    Refuser& operator=(const Refuser&) = delete;

    // Writes `response` (a whole HTTP answer) to `fd`, drains what follows,
    // then runs `giveBack` on the refuser's thread. The caller keeps the
    // descriptor open (suspended) until `giveBack` has run.
    void take(int fd, std::string response, std::function<void()> giveBack);

    // Gives back every connection now, on the calling thread.
    void releaseAll();

private:
    struct Held {
        int fd;
        std::string response;
        std::size_t written = 0;
        std::chrono::steady_clock::time_point started, lastHeard;
        std::function<void()> giveBack;
    };

    static int* makeWakePipe(int* ends);
    void wakeUp();
    void serve(std::stop_token stop);
    // Advances one held connection; false when it is done.
    bool advance(Held& held, std::chrono::steady_clock::time_point now);

    const Timing timing_;
    int wakeEnds_[2] = {-1, -1};
    int* wake_;  // wakeEnds_, made before the thread starts
    std::mutex mutex_;
    std::list<Held> held_;
    std::jthread thread_;
};

// A whole HTTP/1.1 answer with a text body that closes the connection.
// `extraHeaders`: further header lines, each ending in CRLF.
std::string closingAnswer(int status, std::string_view reason, std::string_view body,
                          std::string_view extraHeaders = {});

}  // namespace httpd
