// The digital line walker: visits the pixels of the line between two points
// one by one, in order from the start, start included and end excluded, so
// that walking a polyline segment by segment visits each joint once.
#pragma once

// Called for every pixel of the walk.
using LineDDAProc = void (*)(int x, int y, void* data);

// Walks from (xStart, yStart) towards (xEnd, yEnd). Equal points visit nothing.
void LineDDA(int xStart, int yStart, int xEnd, int yEnd, LineDDAProc proc, void* data);
