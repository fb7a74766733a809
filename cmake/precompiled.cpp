// The precompiled header of the packages is made with this empty source.
