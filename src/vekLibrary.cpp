// The shared object is the static library linked whole; this unit only gives the target a source.
