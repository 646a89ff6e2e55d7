#pragma once

// One message on the socket pair between kestrava and kestrava-decoder, with the descriptors
// that ride on it. Plain POSIX, for both sides and the tests' fake helpers.

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace DecoderProtocol {

// Sends data, followed by more when given, as one message, with fd riding on it unless it is
// negative; what sendmsg answers, EINTR retried. flags are sendmsg's (MSG_NOSIGNAL is always
// added).
inline ssize_t SendMessage(int socket, const void* data, std::size_t size, int fd, int flags = 0,
                           const void* more = nullptr, std::size_t moreSize = 0)
{
    iovec io[2] = {{const_cast<void*>(data), size}, {const_cast<void*>(more), moreSize}};
    msghdr message{};
    message.msg_iov = io;
    message.msg_iovlen = more && moreSize > 0 ? 2 : 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent;
    do
        sent = ::sendmsg(socket, &message, flags | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent;
}

struct TReceivedMessage
{
    ssize_t got = -1;            // what recvmsg answered
    int fd = -1;                 // the first descriptor that came, -1 when none; the caller's
    int surplus = 0;             // how many more came (closed here, so none leaks)
    bool truncated = false;      // the message was longer than the buffer
    bool descriptorsCut = false; // more descriptors came than there was room for (dropped)
};

// Receives one message into buffer, EINTR retried; flags are recvmsg's (MSG_CMSG_CLOEXEC is
// always added).
inline TReceivedMessage ReceiveMessage(int socket, void* buffer, std::size_t size, int flags = 0)
{
    // Room for a few, so that a message with too many is seen as such rather than cut.
    constexpr int kRoom = 8;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(kRoom * sizeof(int))];
    iovec io{buffer, size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    TReceivedMessage result;
    do
        result.got = ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC);
    while (result.got < 0 && errno == EINTR);
    if (result.got < 0)
        return result;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (result.fd < 0) {
                result.fd = fd;
            } else {
                ::close(fd);
                ++result.surplus;
            }
        }
    }
    result.truncated = (message.msg_flags & MSG_TRUNC) != 0;
    result.descriptorsCut = (message.msg_flags & MSG_CTRUNC) != 0;
    return result;
}

} // namespace DecoderProtocol
