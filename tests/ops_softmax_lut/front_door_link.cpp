// The front-door helpers (networks, remote requests, the fixture) built into
// this area's binary for its skeleton test.
#include "../front_door/front_util.cpp"
