#pragma once

#include <gtest/gtest.h>

#include <cerrno>

// `call` must give `failure`, and set errno to `code`.
#define EXPECT_ERRNO(call, failure, code) \
  do {                                    \
    errno = 0;                            \
    const auto result = (call);           \
    const int error = errno;              \
    EXPECT_EQ(result, failure) << #call;  \
    EXPECT_EQ(error, code) << #call;      \
  } while (false)
