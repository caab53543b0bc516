package support;

import java.io.ByteArrayOutputStream;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/** Just enough of the Protocol Buffers encoding to read and write messages by field number. */
public final class Message {
  private static final int VARINT = 0;
  private static final int FIXED64 = 1;
  private static final int BYTES = 2;

  /** The value is a Long or a byte[]. */
  private record Field(int number, Object value) {}

  private final List<Field> fields = new ArrayList<>();

  public Message() {}

  public Message(byte[] encoded) {
    ByteBuffer in = ByteBuffer.wrap(encoded).order(ByteOrder.LITTLE_ENDIAN);
    while (in.hasRemaining()) {
      long tag = readVarint(in);
      fields.add(new Field((int) (tag >> 3), readValue(in, (int) (tag & 7))));
    }
  }

  public Message add(int number, long value) {
    fields.add(new Field(number, value));
    return this;
  }

  public Message add(int number, byte[] value) {
    fields.add(new Field(number, value));
    return this;
  }

  public Message add(int number, String value) {
    return add(number, value.getBytes(StandardCharsets.UTF_8));
  }

  public Message add(int number, Message value) {
    return add(number, value.encode());
  }

  public byte[] encode() {
    ByteArrayOutputStream out = new ByteArrayOutputStream();
    for (Field field : fields) {
      if (field.value instanceof byte[] bytes) {
        writeVarint(out, field.number << 3 | BYTES);
        writeVarint(out, bytes.length);
        out.writeBytes(bytes);
      } else {
        writeVarint(out, field.number << 3 | VARINT);
        writeVarint(out, (Long) field.value);
      }
    }
    return out.toByteArray();
  }

  public boolean has(int number) {
    return !all(number, Object.class).isEmpty();
  }

  public long number(int number) {
    return numbers(number).get(0);
  }

  public List<Long> numbers(int number) {
    return all(number, Long.class);
  }

  public byte[] bytes(int number) {
    return all(number, byte[].class).get(0);
  }

  public String text(int number) {
    return new String(bytes(number), StandardCharsets.UTF_8);
  }

  public Message message(int number) {
    return new Message(bytes(number));
  }

  public List<Message> messages(int number) {
    return all(number, byte[].class).stream().map(Message::new).toList();
  }

  private <T> List<T> all(int number, Class<T> type) {
    return fields.stream().filter(f -> f.number == number).map(f -> type.cast(f.value)).toList();
  }

  private static Object readValue(ByteBuffer in, int wireType) {
    if (wireType == VARINT) return readVarint(in);
    if (wireType == FIXED64) return in.getLong();
    if (wireType != BYTES) return Integer.toUnsignedLong(in.getInt());
    byte[] bytes = new byte[(int) readVarint(in)];
    in.get(bytes);
    return bytes;
  }

  private static long readVarint(ByteBuffer in) {
    long value = 0;
    for (int shift = 0; ; shift += 7) {
      byte next = in.get();
      value |= (long) (next & 0x7f) << shift;
      if (next >= 0) return value;
    }
  }

  private static void writeVarint(ByteArrayOutputStream out, long value) {
    for (; (value & ~0x7fL) != 0; value >>>= 7) out.write((int) value | 0x80);
    out.write((int) value);
  }
}
