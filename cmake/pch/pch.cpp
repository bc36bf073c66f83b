// Gives the precompiled-header targets a translation unit to build their header with.
