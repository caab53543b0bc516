package support;

/** Marks a test: a method {@code void name()}, which CMake finds by this very wording. */
public @interface Test {}
