// Runs one job per item with at most `limit` at a time, taking the items in order from one queue.
export const SYNC_LIMIT = 4;

export async function runPool<T>(items: T[], limit: number, job: (item: T) => Promise<void>): Promise<void> {
  const queue = [...items];
  const worker = async () => {
    while (queue.length > 0) {
      const item = queue.shift() as T;
      try {
        await job(item);
      } catch {
        // A job reports its own failure; the queue goes on.
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(limit, queue.length) }, worker));
}
