# lz4, zstandard and brotli: three compressors as C extensions.
import brotli
import lz4.block
import lz4.frame
import zstandard

data = b"quenza packs python applications. " * 200
frame = lz4.frame.compress(data)
print(len(lz4.block.compress(data)), lz4.frame.decompress(frame) == data)
compressor = zstandard.ZstdCompressor(level=10)
packed = compressor.compress(data)
print(len(packed), zstandard.ZstdDecompressor().decompress(packed) == data)
print(zstandard.backend, len(brotli.compress(data, quality=9)))
print(brotli.decompress(brotli.compress(data)) == data, lz4.library_version_number() > 0)
