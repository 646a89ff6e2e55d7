#pragma once

struct TDecodeJob;

// What the program does with the picture a job took from an answer: reads every byte of every
// row and converts it as the window and FreeImage's calls do.
void ReadPixels(const TDecodeJob& job);
