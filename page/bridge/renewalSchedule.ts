// Inside the desktop host the user can let the system run velmo-renew every day. The host does
// the registering (its operations take a switch and a time of day, nothing else); the core keeps
// what the switch shows. This glue reads the state at start, makes the one change the core asks
// for at a time, and hands every answer back. On the web site there is no host, so no glue and
// no switch.
import type { HostBridge } from './host'

export interface RenewalScheduleSink {
  read(state: unknown): void
  failed(reason: string): void
  taken(sequence: number): void
}

export interface RenewalScheduleRequest {
  sequence: number
  enabled: boolean
  time: string
}

function reasonOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error)
}

// An older host without the operations: the switch stays hidden.
const unknownOperation = 'opération inconnue'

export class RenewalScheduleLink {
  private handled = 0

  constructor(
    private readonly bridge: HostBridge,
    private readonly sink: RenewalScheduleSink,
  ) {}

  async start(): Promise<void> {
    try {
      this.sink.read(await this.bridge.invoke('renewal_schedule_state', {}))
    } catch (error) {
      const reason = reasonOf(error)
      if (!reason.startsWith(unknownOperation)) this.sink.failed(reason)
    }
  }

  /** The change the core's snapshot asks for; each sequence is made once. */
  async change(request: RenewalScheduleRequest | null | undefined): Promise<void> {
    if (!request || typeof request.sequence !== 'number' || request.sequence <= this.handled) return
    this.handled = request.sequence
    this.sink.taken(request.sequence)
    try {
      this.sink.read(await this.bridge.invoke('renewal_schedule_set', { enabled: request.enabled, time: request.time }))
    } catch (error) {
      // The switch shows what the system holds after the refusal, then why.
      try {
        this.sink.read(await this.bridge.invoke('renewal_schedule_state', {}))
      } catch {
        // The reason below is what matters.
      }
      this.sink.failed(reasonOf(error))
    }
  }
}

export function renewalScheduleLink(bridge: HostBridge | null, sink: RenewalScheduleSink): RenewalScheduleLink | null {
  return bridge ? new RenewalScheduleLink(bridge, sink) : null
}
