// One answer as the program reads it from a helper that may have been taken over: the message
// as the channel delivers it (the record, the pixels behind it, a memory file of any size,
// seals and contents, more descriptors than one), checked against its request, taken into the
// job and its pixels read as the window reads them. The leading bytes are the harness's
// choices: the request's kind and box, and what rides on the message.

#include "AnswerMessages.h"
#include "FuzzSupport.h"
#include "JobPixels.h"
#include "decoding/DecoderAnswers.h"
#include "decoding/DecoderChannel.h"
#include "decoding/DecoderPool.h"

#include <FreeImage.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

using namespace DecoderProtocol;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnsureApplication();
    FreeImage_Initialise(FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput input(data, size);
    const std::uint8_t how = input.Byte();
    const std::uint8_t carry = input.Byte();
    const auto sizeShift = std::int8_t(input.Byte());
    const std::uint8_t cut = input.Byte() % 8;

    TDecodeJob job;
    job.kind = (how & 1) ? TKind::FreeImage : TKind::Platform;
    job.id = 7;
    if (how & 2)
        job.fit = QSize(200, 150);
    if (how & 4)
        job.thumbnail = {96, 102, 102, (how & 8) ? 2.0 : 1.0};
    job.stage = TThumbSource((how >> 4) % 4);

    const QByteArray record = AnswerRecordFrom(input);
    const QByteArray rest = QByteArray::fromRawData(reinterpret_cast<const char*>(input.Rest()),
                                                    qsizetype(input.RestSize()));
    QByteArray message = record;
    int memoryFile = -1;
    const int riding = carry % 4; // 0: nothing, 1: the bytes behind, 2: a memory file, 3: both
    if (riding & 1)
        message.append(rest);
    if (riding & 2) {
        memoryFile = MemoryFileWith(input.Rest(), input.RestSize());
        const qint64 length = std::max<qint64>(0, qint64(rest.size()) + sizeShift * 16);
        Require(::ftruncate(memoryFile, off_t(length)) == 0, "the memory file takes its size");
        const int seals = (carry >> 2) % 4 == 0   ? F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE
                          : (carry >> 2) % 4 == 1 ? F_SEAL_SHRINK | F_SEAL_GROW
                          : (carry >> 2) % 4 == 2 ? F_SEAL_SHRINK
                                                  : 0;
        if (seals != 0)
            Require(::fcntl(memoryFile, F_ADD_SEALS, seals) == 0, "the memory file is sealed");
        if (carry & 0x10) {
            struct stat info;
            Require(::fstat(memoryFile, &info) == 0, "the memory file can be looked at");
            job.memoryFiles.push_back(IdentityFromStat(info));
        }
    }
    message.chop(cut);

    int sockets[2];
    Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0,
            "a socket pair can be made");
    SendAsHelper(sockets[1], message, memoryFile, (carry >> 5) % 3);
    if (memoryFile >= 0)
        ::close(memoryFile);

    TDecoderChannel channel(QStringLiteral("/nonexistent/kestrava-decoder"));
    channel.Attach(sockets[0]);
    TAnswer answer;
    TFileHandle received;
    std::shared_ptr<TSharedPixels> inlined;
    const TDecoderChannel::TResult result = channel.Receive(&answer, &received, &inlined);
    Require(result != TDecoderChannel::TResult::Pending, "a message that came is taken");
    if (result == TDecoderChannel::TResult::Answered) {
        Require(answer.magic == kAnswerMagic, "an answer taken is an answer record");
        Require(!(inlined && received.Get() >= 0), "pixels come one way only");
        const bool within = AnswerWithinRequest(answer, job.fit, job.thumbnail, job.stage);
        const bool fileOk = received.Get() < 0 || IsSentAnswerFile(received.Get(), job.memoryFiles);
        if (within && fileOk && TakeAnswer(job, answer, std::move(received), std::move(inlined)))
            ReadPixels(job);
        (void)AnswerErrorText(answer);
        (void)AnswerBytes(answer);
    } else {
        Require(received.Get() < 0, "a faulty message leaves no descriptor behind");
    }
    // Whatever the message held, the channel has taken it and nothing else waits.
    Require(!channel.HasInput(), "one message is one answer");
    channel.Stop();
    ::close(sockets[1]);
    return 0;
}
