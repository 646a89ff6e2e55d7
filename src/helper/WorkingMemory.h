#pragma once

#include "protocol/DecoderProtocol.h"

#include <cstdint>
#include <span>

// What a progressive JPEG's decode takes beyond its file: the decoder keeps every
// coefficient of the picture until its last scan, whatever size it is decoded at (two bytes
// for each of the 64 of every block of every component), and the pixels it makes. 0 for any
// other file, and for a file whose frame header cannot be read. fitWidth and fitHeight, when
// both are above 0, are the box a scaled decode fits the picture into. head: the file's first
// bytes when they were read already; the markers are read from them, and only what lies
// beyond them is read from the file, in one read of its head when none is given.
std::uint64_t JpegWorkingBytes(int file, int fitWidth, int fitHeight,
                               std::span<const unsigned char> head = {});

enum class TWorkingMemory
{
    Granted,  // or nothing large to ask for: the decode goes on
    Deferred, // the program wants the request back undecoded, to send it again later
    Refused   // no grant came
};

// Asks the program for bytes of working memory and waits for its answer.
using TWorkingMemorySource = TWorkingMemory (*)(std::uint64_t bytes);
void SetWorkingMemorySource(TWorkingMemorySource source);

// Before a decode of the request's file whose working memory would be large: asks for it and
// waits for the program's answer. A thumbnail made from a progressive JPEG's DC scans holds
// only its small picture, and is made without asking; this is asked only when the file's
// stream is decoded after all.
TWorkingMemory ReserveWorkingMemory(const DecoderProtocol::TRequest& request, int file,
                                    std::span<const unsigned char> head = {});
// The same for a decode that works out its working memory itself.
TWorkingMemory ReserveWorkingBytes(std::uint64_t bytes);
