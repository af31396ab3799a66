// Mocked methods declared in the class and defined out of line, for the
// mocks of engine_wrapper_test_support.h and
// engine_wrapper_sub_manager_test_support.h.
//
// MOCK_METHOD defines each mocked method in the class: every translation unit
// that sees the class then instantiates gMock's call machinery for all of
// them, and emits them all when it derives from the mock. Declared with
// VELA_DECLARE_MOCK_METHOD in the class and defined once with
// VELA_DEFINE_MOCK_METHOD in a .cc, a mock costs its users next to nothing
// but for the methods they set expectations on. Both macros follow
// MOCK_METHOD's expansion (gmock-function-mocker.h) for a non-const method
// with (override), so EXPECT_CALL and ON_CALL, with or without an argument
// list, work as on a MOCK_METHOD. One difference: the member holding a
// method's expectations is named by the method and its arity, so overloads
// need different arities (a clash does not compile).
//
// Usage: a list macro LIST(M) calling M(return type, name, (argument types))
// per method; LIST(VELA_DECLARE_MOCK_METHOD) in the class body, and in the .cc
//   #define DEFINE_METHOD(Ret, Name, Args) VELA_DEFINE_MOCK_METHOD(Class, Ret, Name, Args)
//   LIST(DEFINE_METHOD)
// The macros use gMock's own preprocessor helpers (GMOCK_PP_*,
// GMOCK_INTERNAL_*, as of gMock 1.12); should a gMock upgrade change them,
// this header stops compiling rather than the mocks misbehaving.
#pragma once

#include <gmock/gmock.h>

#define VELA_MOCKER_(N, Name) GMOCK_PP_CAT(GMOCK_PP_CAT(vela_mocker_##Name, _), N)
#define VELA_MOCK_SIGNATURE_(Ret, Args) (GMOCK_INTERNAL_SIGNATURE(Ret, Args))

#define VELA_DECLARE_MOCK_METHOD(Ret, Name, Args) \
  VELA_DECLARE_MOCK_METHOD_(GMOCK_PP_NARG0 Args, Name, VELA_MOCK_SIGNATURE_(Ret, Args))
#define VELA_DECLARE_MOCK_METHOD_(N, Name, Signature)                                                   \
  typename ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(Signature)>::Result Name(             \
      GMOCK_PP_REPEAT(GMOCK_INTERNAL_PARAMETER, Signature, N)) override;                               \
  ::testing::MockSpec<GMOCK_PP_REMOVE_PARENS(Signature)> gmock_##Name(                                \
      GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_PARAMETER, Signature, N));                                \
  ::testing::MockSpec<GMOCK_PP_REMOVE_PARENS(Signature)> gmock_##Name(                                \
      const ::testing::internal::WithoutMatchers&,                                                      \
      ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(Signature)>*) const;                        \
  mutable ::testing::FunctionMocker<GMOCK_PP_REMOVE_PARENS(Signature)> VELA_MOCKER_(N, Name);

#define VELA_DEFINE_MOCK_METHOD(Class, Ret, Name, Args) \
  VELA_DEFINE_MOCK_METHOD_(Class, GMOCK_PP_NARG0 Args, Name, VELA_MOCK_SIGNATURE_(Ret, Args))
#define VELA_DEFINE_MOCK_METHOD_(Class, N, Name, Signature)                                             \
  typename ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(Signature)>::Result Class::Name(      \
      GMOCK_PP_REPEAT(GMOCK_INTERNAL_PARAMETER, Signature, N)) {                                       \
    VELA_MOCKER_(N, Name).SetOwnerAndName(this, #Name);                                                 \
    return VELA_MOCKER_(N, Name).Invoke(GMOCK_PP_REPEAT(GMOCK_INTERNAL_FORWARD_ARG, Signature, N));    \
  }                                                                                                     \
  ::testing::MockSpec<GMOCK_PP_REMOVE_PARENS(Signature)> Class::gmock_##Name(                         \
      GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_PARAMETER, Signature, N)) {                               \
    VELA_MOCKER_(N, Name).RegisterOwner(this);                                                          \
    return VELA_MOCKER_(N, Name).With(GMOCK_PP_REPEAT(GMOCK_INTERNAL_MATCHER_ARGUMENT, , N));          \
  }                                                                                                     \
  ::testing::MockSpec<GMOCK_PP_REMOVE_PARENS(Signature)> Class::gmock_##Name(                         \
      const ::testing::internal::WithoutMatchers&,                                                      \
      ::testing::internal::Function<GMOCK_PP_REMOVE_PARENS(Signature)>*) const {                       \
    return ::testing::internal::ThisRefAdjuster<int>::Adjust(*this).gmock_##Name(                      \
        GMOCK_PP_REPEAT(GMOCK_INTERNAL_A_MATCHER_ARGUMENT, Signature, N));                             \
  }

