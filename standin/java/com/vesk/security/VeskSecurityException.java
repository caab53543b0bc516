package com.vesk.security;

import java.io.IOException;

/** A call failed for want of a ticket that the server accepts. */
public final class VeskSecurityException extends IOException {
  private static final long serialVersionUID = 1;

  public VeskSecurityException(String message) {
    super(message);
  }
}
