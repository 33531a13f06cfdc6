#pragma once
// GraphStatus: the small integer result of graph and op operations. 0 is
// success; an op implementation returns 0 or, after logging, the failure code
// its source file fixes (2, 255, -1 or 10); the graph adds its own codes
// (8 not prepared, 21 nothing to execute, 24 VTCM, 25 and 26 matrix unit,
// 99 exception, 101 yield requested, 102 aborted).
//
// An int, so that implementation functions return their status as a plain
// int and the run list passes it on unchanged.
using GraphStatus = int;
