#pragma once

#include "protocol/DecoderProtocol.h"

#include <cstdint>

// What a progressive JPEG's decode takes beyond its file: the decoder keeps every
// coefficient of the picture until its last scan, whatever size it is decoded at (two bytes
// for each of the 64 of every block of every component), and the pixels it makes. 0 for any
// other file, and for a file whose frame header cannot be read. fitWidth and fitHeight, when
// both are above 0, are the box a scaled decode fits the picture into.
std::uint64_t JpegWorkingBytes(int file, int fitWidth, int fitHeight);

// Asks the program for bytes of working memory and waits for its grant; false when none came.
using TWorkingMemorySource = bool (*)(std::uint64_t bytes);
void SetWorkingMemorySource(TWorkingMemorySource source);

// Before a decode of the request's file whose working memory would be large: asks for it and
// waits for the grant. True when the decode may go on (nothing large to ask for, or granted).
bool ReserveWorkingMemory(const DecoderProtocol::TRequest& request, int file);
