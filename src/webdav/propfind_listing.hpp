#pragma once
// Internal to the engine: the multistatus of a PROPFIND listing (Depth 1, or the
// recursive walk), produced as it goes out.
#include "propfind_query.hpp"

#include "util/body.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace webdav::propfind_answer {

// The body of a listing's answer: the document's start with self's response, then
// the members' responses a slice at a time, then the document's end. With Depth 1,
// open is the collection's listing, already open; for the recursive walk (open
// null) self and every directory below it are listed, depth first. With a pool the
// members are read and rendered there, ahead of the connection (peek_async and
// read_async resume on ex, the caller's executor; read is refused); without one,
// they are read and rendered on the calling thread. The source lends its rendered
// slices (util::BodySource::lends). Memory held: at most a few hundred members'
// responses, whatever the listing's size and whether the client reads.
std::unique_ptr<util::BodySource> listing_body(Rendering rendering, std::shared_ptr<Storage> storage,
                                               std::shared_ptr<boost::asio::thread_pool> pool, ResourcePath self,
                                               Stat self_stat, std::unique_ptr<DirectoryListing> open,
                                               boost::asio::any_io_executor ex);

} // namespace webdav::propfind_answer
