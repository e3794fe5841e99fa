// Captures what the server side writes to descriptor 1 inside the test
// process: descriptor 1 points at a pipe while the object lives, and a reader
// thread drains the other end. Checks belong after finish(), once test output
// goes to the real stdout again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <unistd.h>

inline bool read_exactly(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

class stdout_pipe {
public:
    // reader gets the read end and runs until it sees end of file.
    explicit stdout_pipe(std::function<void(int fd)> reader)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        saved_stdout_ = dup(1);
        dup2(fds[1], 1);
        close(fds[1]);
        read_end_ = fds[0];
        thread_ = std::thread([this, reader = std::move(reader)] { reader(read_end_); });
    }

    // Puts descriptor 1 back; the reader sees end of file and is joined.
    void finish()
    {
        if (saved_stdout_ < 0)
            return;
        dup2(saved_stdout_, 1);
        close(saved_stdout_);
        saved_stdout_ = -1;
        thread_.join();
        close(read_end_);
    }

    ~stdout_pipe() { finish(); }

    int read_end() const { return read_end_; }

private:
    int saved_stdout_ = -1;
    int read_end_ = -1;
    std::thread thread_;
};
