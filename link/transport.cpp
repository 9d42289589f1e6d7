#include "link/transport.h"

namespace corvane::link {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

asio::awaitable<Result<void>> write_session_frame(LaneSendStream& stream, Clock& clock, Bytes frame) {
  const auto deadline = clock.now() + kSessionWriteStallLimit;
  // Named first: GCC 12 mishandles temporaries with destructors inside a
  // co_await expression.
  auto write = stream.write_chunk(std::move(frame));
  auto timer = clock.sleep_until(deadline);
  auto done = co_await (std::move(write) || std::move(timer));
  if (done.index() == 1) co_return fail("session writer stalled");
  if (auto& w = std::get<0>(done); !w) co_return std::unexpected(w.error().to_error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_session_frame(LaneSendStream& stream, Clock& clock,
                                                  std::span<const std::uint8_t> frame) {
  co_return co_await write_session_frame(stream, clock, Bytes(frame.begin(), frame.end()));
}

}  // namespace corvane::link
