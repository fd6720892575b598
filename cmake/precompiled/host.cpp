// The unit that carries a precompiled header for the targets reusing it.
